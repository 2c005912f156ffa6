#include "store/tunnel_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace pelmar {

namespace {

// The directory's own text ("open ...: Not a directory") does not say that a
// connect or disconnect failed at its lock.
Unexpected<Error> lockFailed(int err, std::string_view what) {
  return fail(Error::wrap("cannot take the VPN tunnel lock", errnoError(err, what)));
}

}  // namespace

Result<TunnelLock> lockTunnel(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return TunnelLock();
    return lockFailed(errno, "open " + *dir);
  }
  constexpr auto kPolls = kTunnelLockWait / kTunnelLockPause;
  for (auto poll = 0; poll <= kPolls; ++poll) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return TunnelLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return lockFailed(errno, "lock " + *dir);
    if (poll < kPolls) env.clock().sleep(kTunnelLockPause);
  }
  return fail(std::string(kTunnelLockBusy));
}

}  // namespace pelmar
