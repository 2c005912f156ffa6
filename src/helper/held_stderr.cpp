#include "helper/held_stderr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "helper/abort_signals.h"

namespace pelmar {

Result<HeldStandardError> HeldStandardError::hold() {
  // A caller may have closed its standard error: then there is nothing to hand on.
  UniqueFd caller(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!caller.valid() && errno != EBADF) return failErrno(errno, "hold standard error");
  UniqueFd memory(::memfd_create("pelmar-helper-stderr", MFD_CLOEXEC));
  if (!memory.valid()) return failErrno(errno, "hold standard error");
  // dup2 leaves descriptor 2 without close-on-exec: OpenVPN inherits the memory file.
  if (::dup2(memory.get(), STDERR_FILENO) < 0) return failErrno(errno, "hold standard error");
  return HeldStandardError(std::move(caller));
}

Result<void> HeldStandardError::deliver(const Clock& clock) {
  std::cerr.flush();
  const UniqueFd caller = std::move(caller_);
  if (!caller.valid()) return {};
  std::string text(kHeldStderrCap, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(STDERR_FILENO, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (text.empty()) return {};
  return writeToCallerWithin(caller.get(), text, clock, "write standard error");
}

}  // namespace pelmar
