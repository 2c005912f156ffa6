#pragma once

// A hostile peer on 127.0.0.1 for fuzz targets: it takes one connection,
// reads what the client sends first, answers with the given bytes and closes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"

namespace pelmarfuzz {

class LoopbackPeer {
 public:
  LoopbackPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }

  int port() const { return port_; }

  // Serves one connection on a thread while `client` runs, then joins it.
  template <class F>
  void serve(std::string_view answer, F&& client) {
    std::thread peer([this, answer] {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      pelmar::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      // The client's request: whatever arrives within a moment.
      char buf[4096];
      pollfd c{conn.get(), POLLIN, 0};
      if (::poll(&c, 1, 1000) == 1) (void)::read(conn.get(), buf, sizeof buf);
      size_t done = 0;
      while (done < answer.size()) {
        const ssize_t n = ::send(conn.get(), answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Half-close, then drain, so the client reads the whole answer rather
      // than a reset.
      ::shutdown(conn.get(), SHUT_WR);
      while (::poll(&c, 1, 1000) == 1 && ::read(conn.get(), buf, sizeof buf) > 0) {
      }
    });
    client();
    peer.join();
  }

 private:
  pelmar::UniqueFd listener_;
  int port_ = 0;
};

}  // namespace pelmarfuzz
