#include "store/tunnel_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "store/config_dir.h"

namespace pelmar {

Result<TunnelLock> lockTunnel(Clock& clock) {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return TunnelLock();
    return failErrno(errno, "open " + *dir);
  }
  constexpr auto kPolls = kTunnelLockWait / kTunnelLockPause;
  for (auto poll = 0; poll <= kPolls; ++poll) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return TunnelLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return failErrno(errno, "lock " + *dir);
    if (poll < kPolls) clock.sleep(kTunnelLockPause);
  }
  return fail(std::string(kTunnelLockBusy));
}

}  // namespace pelmar
