/*
 * Finds out whether the running program's file is still in place. Inotify events on its directory
 * only wake the caller; what the kernel's /proc/self/exe link says decides. open() records the
 * path once, and changed() rereads the link and, if the file is gone, looks at the recorded path
 * for a successor.
 */
#include "agent/program_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace pelmar {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The kernel's name of the running program's file; " (deleted)" at its end
// once that file has been unlinked or renamed over.
std::optional<std::string> programLink() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a full buffer may hold a shortened one and is
  // refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool isProgramFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<ProgramWatch> ProgramWatch::open() {
  auto link = programLink();
  if (!link || link->ends_with(kDeletedSuffix) || !link->starts_with("/")) return std::nullopt;
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  // "/usr/bin/x" gives "/usr/bin"; for "/x" rfind is 0, and the minimum of 1 keeps "/".
  const std::string dir = link->substr(0, std::max<size_t>(link->rfind('/'), 1));
  if (::inotify_add_watch(fd.get(), dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE) < 0)
    return std::nullopt;
  return ProgramWatch(std::move(fd), std::move(*link));
}

void ProgramWatch::drain() {
  alignas(inotify_event) std::array<char, 4096> buf{};
  // The descriptor is non-blocking, so an empty queue ends the loop instead of hanging it.
  while (::read(fd_.get(), buf.data(), buf.size()) > 0) {
  }
}

ProgramChange ProgramWatch::changed(const Clock& clock) {
  drain();
  auto link = programLink();
  if (!link || !link->ends_with(kDeletedSuffix)) return ProgramChange::kNone;
  // Until the name holds a program again, or the wait is over.
  const Deadline until = clock.deadlineAfter(kProgramReturnWait);
  for (;;) {
    // Tested before the time, so a file made executable without a watched event is still found on
    // the last pass.
    if (isProgramFile(path_)) return ProgramChange::kReplaced;
    const auto left = timeLeft(until);
    if (left.count() <= 0) return ProgramChange::kRemoved;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) drain();
  }
}

}  // namespace pelmar
