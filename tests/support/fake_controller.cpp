/*
 * Listens on a Unix socket, records each complete request body and answers it with the same fixed
 * reply. Both directions use a four-byte length, lowest byte first, followed by the body. A single
 * thread serves one request per connection, one connection after another.
 */
#include "support/fake_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace pelmar::testing {

namespace {

// A stream read may return fewer bytes than asked for, hence the loop; end of stream or an error
// before n bytes gives false.
bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

FakeController::FakeController(const std::string& path, std::string reply) : reply_(std::move(reply)), path_(path) {
  fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd_.get(), 4), 0);
  // Started last, since serve() needs the listening socket.
  thread_ = std::thread([this] { serve(); });
}

FakeController::~FakeController() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  // The shutdown before this makes the blocked accept4 fail, which ends serve(); without it the
  // join would never return.
  thread_.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeController::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeController::serve() {
  for (;;) {
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    unsigned char len[4];
    if (!readAll(conn.get(), reinterpret_cast<char*>(len), 4)) continue;
    // Bytes 44, 1, 0, 0 give 44 + 256 = 300. The top byte is widened first, as shifting it as an
    // int could reach the sign bit.
    std::string body(len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<size_t>(len[3]) << 24), '\0');
    if (!readAll(conn.get(), body.data(), body.size())) continue;
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(body);
    }
    const auto n = static_cast<std::uint32_t>(reply_.size());
    const unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    (void)!::write(conn.get(), head, 4);
    (void)!::write(conn.get(), reply_.data(), reply_.size());
  }
}

}  // namespace pelmar::testing
