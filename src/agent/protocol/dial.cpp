#include "agent/protocol/dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/unix_socket.h"

namespace pelmar {

Result<UniqueFd> dialController(const std::string& path, Clock& clock) {
  auto fd = dialUnix(path, clock.deadlineAfter(kControllerDial));
  if (!fd) {
    if (fd.error().hasErrno(ENAMETOOLONG)) return fail("dial unix " + path + ": path too long");
    return fd;
  }
  // Only a controller of this user is ours to ask; another user's socket at
  // the configured path counts as no controller.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return failErrno(errno, "getsockopt");
  if (cred.uid != ::geteuid()) return fail("dial unix " + path + ": controller of another user");
  return fd;
}

}  // namespace pelmar
