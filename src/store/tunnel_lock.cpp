#include "store/tunnel_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>

namespace pelmar {

namespace {

// The directory's own text ("open ...: Not a directory") does not say that a
// connect or disconnect failed at its lock.
Unexpected<Error> lockFailed(int err, std::string_view what) {
  return fail(Error::wrap("cannot take the VPN tunnel lock", errnoError(err, what)));
}

// The lock, tried polls + 1 times a pause apart; nothing when it stayed busy.
Result<std::optional<TunnelLock>> takeTunnelLock(const Env& env, long long polls) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return TunnelLock();
    return lockFailed(errno, "open " + *dir);
  }
  for (long long poll = 0; poll <= polls; ++poll) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return TunnelLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return lockFailed(errno, "lock " + *dir);
    if (poll < polls) env.clock().sleep(kTunnelLockPause);
  }
  return std::nullopt;
}

}  // namespace

Result<TunnelLock> lockTunnel(const Env& env) {
  auto lock = takeTunnelLock(env, kTunnelLockWait / kTunnelLockPause);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(std::string(kTunnelLockBusy));
  return std::move(**lock);
}

Result<TunnelLock> tryLockTunnel(const Env& env) {
  auto lock = takeTunnelLock(env, 0);
  if (!lock) return fail(lock.error());
  if (!*lock) return TunnelLock();
  return std::move(**lock);
}

}  // namespace pelmar
