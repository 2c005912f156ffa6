/*
 * Exercises the descriptor read and write helpers on real socket pairs, pipes, files and a
 * directory. The cases cover the ways a transfer ends: enough bytes, end of input, a cap, a
 * deadline, a closed peer or a full pipe. Several tests depend on when an end is closed, since a
 * reader sees end of input only after the last write end is gone. UniqueFd owns the descriptors,
 * so a failed assertion does not leak them.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::TempDir;
using testing::writeFile;

struct Pair {
  UniqueFd a, b;
};
// EXPECT is used because ASSERT returns without a value, which a function returning Pair cannot
// do.
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
// A deadline is a fixed point on the steady clock, not a duration, so a fresh one is made for each
// call.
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
  // Closing the peer leaves two bytes and then end of input. Asked for four, readExact must report
  // an error rather than hand back "xy" as a short read.
  p.a.reset();
  auto r = readExact(p.b.get(), buf, 4, soon(), "peer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read peer: unexpected end of input");
}

TEST(FdIo, DeadlineBoundsASilentPeer) {
  auto p = socketPair();
  char c;
  // The other end stays open and silent, so there is no end of input and the 50 ms deadline is
  // what ends the wait.
  auto r = readSome(p.b.get(), &c, 1, soon(50), "unix socket");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read unix socket: i/o timeout");
  EXPECT_TRUE(r.error().hasErrno(ETIMEDOUT));
}

TEST(FdIo, WriteToClosedPeerIsAnErrorNotASignal) {
  auto p = socketPair();
  // With the reader gone, an ordinary write would raise SIGPIPE and by default kill the test
  // process.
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
    // The read below has no deadline, so with the write end still open it would wait for ever for
    // end of input.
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

// A file longer than the first buffer, read whole, cut at the cap, or not at all.
TEST(FdIo, ReadUpToStopsAtEndOfFileOrTheCap) {
  TempDir dir;
  std::string content(10000, 'a');
  // The marks vary with the offset (index 0 gets 'b', 7 gets 'i', 14 gets 'p'), so a block lost or
  // put in the wrong place shows up in the comparison.
  for (size_t i = 0; i < content.size(); i += 7)
    content[i] = static_cast<char>('b' + i % 20);
  writeFile(dir / "f", content);
  // Caps of 9999, 10000 and 10001 lie around the file's size. Unlike readCapped, readUpTo treats a
  // longer input as a success and returns the first max bytes.
  for (size_t max : {size_t{0}, size_t{1}, size_t{4096}, size_t{9999}, size_t{10000}, size_t{10001}, size_t{65536}}) {
    SCOPED_TRACE(max);
    UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto got = readUpTo(fd.get(), max, "f");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), std::min(max, content.size()));
    EXPECT_TRUE(*got == content.substr(0, max));
  }
}

TEST(FdIo, ReadUpToNamesWhatFailed) {
  TempDir dir;
  // Opening a directory for reading succeeds; it is the read itself that fails with EISDIR.
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto got = readUpTo(fd.get(), 10, "the folder");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read the folder: Is a directory");
  EXPECT_TRUE(got.error().hasErrno(EISDIR));
}

// A pipe its reader made non-blocking takes more than its capacity: the
// writer that asks for it waits for room instead of failing with EAGAIN.
TEST(FdIo, WriteFullyWaitsOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // Four times the pipe's capacity cannot fit at once, so the writer has to wait until the reader
  // drains some.
  const std::string data(4 * ::fcntl(w.get(), F_GETPIPE_SZ), 'p');
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      // pipe2 made this end non-blocking too, so poll does the waiting; a read that still fails
      // just goes round again.
      pollfd p{r.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, -1), 1);
      const ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) received.append(buf, static_cast<size_t>(n));
    }
  });
  const int err = writeFully(w.get(), data, WhenFull::kWaitForRoom);
  // The reader returns only at end of input, so the write end must be closed before join or both
  // would wait for ever. After the join, received can be read without a race.
  w.reset();
  reader.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

// By default a full non-blocking pipe is an error: a log line is dropped
// rather than stall its writer (no reader here ever makes room).
TEST(FdIo, WriteFullyFailsOnAFullNonBlockingPipeByDefault) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // The read end stays open, so the error is EAGAIN for a full pipe and not EPIPE for a closed
  // one.
  const std::string data(2 * ::fcntl(w.get(), F_GETPIPE_SZ), 'p');
  EXPECT_EQ(writeFully(w.get(), data), EAGAIN);
}

TEST(FdIo, WriteFullyReturnsTheErrno) {
  TempDir dir;
  writeFile(dir / "f", "");
  UniqueFd readOnly(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  EXPECT_EQ(writeFully(readOnly.get(), "x"), EBADF);
  // With nothing to write the result is 0, even on a descriptor that cannot be written.
  EXPECT_EQ(writeFully(readOnly.get(), ""), 0);
}

}  // namespace
}  // namespace pelmar
