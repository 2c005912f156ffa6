#include "base/fd_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace pelmar {
namespace {

struct Pair {
  UniqueFd a, b;
};
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
Deadline soon(int ms = 2000) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

TEST(FdIo, ReadExactAndEndOfInput) {
  auto p = socketPair();
  ASSERT_TRUE(writeAll(p.a.get(), "abcd", soon(), "peer"));
  char buf[4];
  ASSERT_TRUE(readExact(p.b.get(), buf, 4, soon(), "peer"));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_TRUE(writeAll(p.a.get(), "xy", soon(), "peer"));
  p.a.reset();
  auto r = readExact(p.b.get(), buf, 4, soon(), "peer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read peer: unexpected end of input");
}

TEST(FdIo, DeadlineBoundsASilentPeer) {
  auto p = socketPair();
  char c;
  auto r = readSome(p.b.get(), &c, 1, soon(50), "unix socket");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read unix socket: i/o timeout");
  EXPECT_TRUE(r.error().hasErrno(ETIMEDOUT));
}

TEST(FdIo, WriteToClosedPeerIsAnErrorNotASignal) {
  auto p = socketPair();
  p.b.reset();
  auto r = writeAll(p.a.get(), "x", soon(), "peer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write peer: Broken pipe");
}

TEST(FdIo, ReadCappedAcceptsTheCapAndRefusesOneMore) {
  for (size_t n : {size_t{0}, size_t{10}, size_t{11}}) {
    SCOPED_TRACE(n);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    ASSERT_TRUE(writeAll(w.get(), std::string(n, 'z'), soon(), "pipe"));
    w.reset();
    auto got = readCapped(r.get(), 10, std::nullopt, "pipe");
    if (n <= 10) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->str(), std::string(n, 'z'));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "read pipe: more than 10 bytes");
    }
  }
}

}  // namespace
}  // namespace pelmar
