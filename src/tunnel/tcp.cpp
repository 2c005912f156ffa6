#include "tunnel/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pelmar {

std::string loopbackAddress(std::int64_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

Result<UniqueFd> dialLoopback(std::int64_t port, Deadline deadline) {
  const std::string what = "dial tcp " + loopbackAddress(port);
  if (port < 1 || port > 65535) return failErrno(EINVAL, what);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failErrno(errno, what);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The non-blocking connect lets poll bound the wait; a blocking one could
  // hang for the kernel's SYN retry time on a full listen queue.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return failErrno(errno, what);

  if (auto ready = waitWritable(fd.get(), deadline, what); !ready) return fail(ready.error());
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return failErrno(errno, what);
  if (soErr != 0) return failErrno(soErr, what);
  return fd;
}

}  // namespace pelmar
