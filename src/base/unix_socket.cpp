/*
 * Opens either end of a Unix stream socket: a client connected to a path, or a listener bound to
 * one. Both build the address first, so a path that does not fit fails before a socket exists. The
 * descriptor sits in a UniqueFd from the start, so every early return after that closes it.
 */
#include "base/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace pelmar {

namespace {

Result<sockaddr_un> unixAddress(const std::string& path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero must fit as well.
  if (path.size() >= sizeof addr.sun_path) return failErrno(ENAMETOOLONG, std::string(op) + " unix " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

Result<UniqueFd> dialUnix(const std::string& path, Deadline deadline) {
  auto addr = unixAddress(path, "dial");
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failErrno(errno, "socket");
  // The send time-out bounds the wait for room in the backlog.
  const auto left = std::max(timeLeft(deadline), std::chrono::milliseconds(1));
  // A zero timeval would mean no time-out at all, hence the minimum above; 1500 ms becomes 1 s and
  // 500000 us.
  const timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000),
                   .tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return failErrno(errno, "setsockopt");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return failErrno(errno, "dial unix " + path);
  return fd;
}

Result<UniqueFd> listenUnix(const std::string& path, int backlog) {
  auto addr = unixAddress(path, "listen");
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failErrno(errno, "listen unix " + path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return failErrno(errno, "listen unix " + path);
  if (::listen(fd.get(), backlog) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(path.c_str());
    return failErrno(err, "listen unix " + path);
  }
  return fd;
}

}  // namespace pelmar
