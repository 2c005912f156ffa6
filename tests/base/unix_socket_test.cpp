/*
 * Listens and dials on real Unix sockets in a temporary directory. It checks that bytes arrive,
 * that each failure names the operation, the path and the errno, and that a dial to a full
 * listener respects its deadline.
 */
#include "base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::TempDir;

// An absolute point on the steady clock, so a change of the wall time does not move it.
Deadline soon(int ms = 2000) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

TEST(UnixSocket, DialReachesTheListener) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  auto listener = listenUnix(path, 4);
  ASSERT_TRUE(listener) << listener.error().text();
  auto conn = dialUnix(path, soon());
  ASSERT_TRUE(conn) << conn.error().text();
  // The dial has already succeeded by now: the kernel queues the connection in the backlog until
  // it is accepted.
  UniqueFd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(::write(conn->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(peer.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(UnixSocket, Errors) {
  TempDir dir;
  const std::string missing = dir / "missing.sock";
  const std::string stale = dir / "stale.sock";
  // The temporary result closes its descriptor at the end of this statement, but the socket file
  // stays. That leftover makes a dial fail with ECONNREFUSED and a new listen with EADDRINUSE.
  ASSERT_TRUE(listenUnix(stale, 4));  // closed at once: nothing listens there any more
  // The file name alone fills the 108 bytes of sun_path on Linux, so no directory is short enough
  // to make it fit.
  const std::string tooLong = dir / std::string(108, 'x');
  struct Case {
    const char* name;
    Result<UniqueFd> got;
    std::string want;
    int err;
  };
  Case cases[] = {
      {"nothing at the path", dialUnix(missing, soon()), "dial unix " + missing + ": No such file or directory",
       ENOENT},
      {"no listener", dialUnix(stale, soon()), "dial unix " + stale + ": Connection refused", ECONNREFUSED},
      {"dial path too long", dialUnix(tooLong, soon()), "dial unix " + tooLong + ": File name too long", ENAMETOOLONG},
      {"listen path too long", listenUnix(tooLong, 4), "listen unix " + tooLong + ": File name too long", ENAMETOOLONG},
      {"listen path taken", listenUnix(stale, 4), "listen unix " + stale + ": Address already in use", EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.want);
    EXPECT_TRUE(c.got.error().hasErrno(c.err));
  }
}

// A listener that accepts nothing, with a backlog of one waiting connection:
// the next dial waits for room only until its deadline.
TEST(UnixSocket, DialWaitsForAFullBacklogOnlyUntilTheDeadline) {
  TempDir dir;
  const std::string path = dir / "full.sock";
  // Linux calls the queue full once its length exceeds the backlog, so 0 still admits the first
  // dial.
  auto listener = listenUnix(path, 0);
  ASSERT_TRUE(listener) << listener.error().text();
  auto first = dialUnix(path, soon());
  ASSERT_TRUE(first) << first.error().text();
  // The second deadline has already passed, and must give the same error as one that runs out
  // while waiting.
  for (const Deadline deadline : {soon(100), std::chrono::steady_clock::now() - std::chrono::seconds(1)}) {
    auto next = dialUnix(path, deadline);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "dial unix " + path + ": Resource temporarily unavailable");
    EXPECT_TRUE(next.error().hasErrno(EAGAIN));
  }
}

}  // namespace
}  // namespace pelmar
