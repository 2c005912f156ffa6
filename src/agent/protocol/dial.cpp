#include "agent/protocol/dial.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmar {

// Connects with a bounded wait: a Unix-socket connect blocks only while the
// listener's backlog is full, for at most the send time-out.
Result<UniqueFd> dialController(const std::string& path, Clock& clock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("dial unix " + path + ": path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failErrno(errno, "socket");
  const auto left = std::max(timeLeft(clock.deadlineAfter(kControllerDial)), std::chrono::milliseconds(1));
  const timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000),
                   .tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return failErrno(errno, "setsockopt");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return failErrno(errno, "dial unix " + path);
  }
  // Only a controller of this user is ours to ask; another user's socket at
  // the configured path counts as no controller.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return failErrno(errno, "getsockopt");
  if (cred.uid != ::geteuid()) return fail("dial unix " + path + ": controller of another user");
  return fd;
}

}  // namespace pelmar
