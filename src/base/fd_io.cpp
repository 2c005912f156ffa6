/*
 * Moves bytes over descriptors while coping with signals, partial transfers and peers that stall.
 * The deadline-bounded calls share one pattern: waitFor polls until the descriptor is ready, one
 * non-blocking socket attempt or plain read or write follows, and a transient failure goes back to
 * the poll. Deadlines are absolute, so a transfer made of many pieces has one time budget for all
 * of them. writeFully and readUpTo stand apart: they take no deadline and call write and read
 * directly.
 */
#include "base/fd_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace pelmar {

namespace {

// What readUpTo reads into first; a larger cap grows it as the bytes come.
constexpr size_t kReadUpToFirstBuffer = 4096;

// Waits for the events until the deadline (forever without one). 0 on
// readiness, else an errno (ETIMEDOUT when the deadline passed).
int waitFor(int fd, short events, std::optional<Deadline> deadline) {
  // The time left is worked out anew each round, so interruptions by signals cannot stretch the
  // wait.
  for (;;) {
    int wait = -1;
    if (deadline) {
      const auto left = timeLeft(*deadline);
      if (left.count() <= 0) return ETIMEDOUT;
      // poll takes an int, so the wait is capped at 1 << 30 ms, about 12 days; a longer deadline
      // just goes round the loop again.
      wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Hang-ups and descriptor errors count as ready too; in the read and write loops the call that
    // follows reports them. On 0 the loop runs again and finds the deadline passed.
    if (n > 0) return 0;
  }
}

Error waitError(int err, std::string what) {
  if (err == ETIMEDOUT) return Error::system(err, what + ": i/o timeout");
  return errnoError(err, what);
}

Error ioError(int err, std::string_view op, std::string_view peer) {
  std::string what(op);
  what += ' ';
  what += peer;
  return waitError(err, std::move(what));
}

// send() keeps a closed socket peer from raising SIGPIPE; other descriptors
// (pipes) fall back to write().
ssize_t writeSome(int fd, const char* data, size_t n) {
  // MSG_DONTWAIT makes a blocking socket take only what fits now, so the waiting stays in waitFor,
  // where the deadline holds.
  const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w >= 0 || errno != ENOTSOCK) return w;
  return ::write(fd, data, n);
}

ssize_t readRaw(int fd, char* buf, size_t n) {
  const ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
  if (r >= 0 || errno != ENOTSOCK) return r;
  return ::read(fd, buf, n);
}

Result<size_t> readSomeUntil(int fd, char* buf, size_t max, std::optional<Deadline> deadline, std::string_view peer) {
  for (;;) {
    // Poll first so a blocking pipe never blocks past the deadline.
    if (const int err = waitFor(fd, POLLIN, deadline); err != 0) return fail(ioError(err, "read", peer));
    const ssize_t n = readRaw(fd, buf, max);
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness can be gone by the time of the read, for example when another reader took the
    // bytes; polling again keeps the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(ioError(errno, "read", peer));
  }
}

}  // namespace

Result<void> waitWritable(int fd, Deadline deadline, std::string_view what) {
  if (const int err = waitFor(fd, POLLOUT, deadline); err != 0) return fail(waitError(err, std::string(what)));
  return {};
}

int writeFully(int fd, std::string_view data, WhenFull whenFull) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && whenFull == WhenFull::kWaitForRoom) {
      // Made non-blocking by someone else (a reader of the pipe): wait for room.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return errno;
    // Without this, a descriptor that accepts nothing would keep the loop spinning.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<void> writeAll(int fd, std::string_view data, Deadline deadline, std::string_view peer) {
  size_t done = 0;
  while (done < data.size()) {
    if (const int err = waitFor(fd, POLLOUT, deadline); err != 0) return fail(ioError(err, "write", peer));
    const ssize_t n = writeSome(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(ioError(errno, "write", peer));
  }
  return {};
}

Result<size_t> readSome(int fd, char* buf, size_t max, Deadline deadline, std::string_view peer) {
  return readSomeUntil(fd, buf, max, deadline, peer);
}

Result<void> readExact(int fd, char* buf, size_t n, Deadline deadline, std::string_view peer) {
  size_t done = 0;
  while (done < n) {
    auto got = readSome(fd, buf + done, n - done, deadline, peer);
    if (!got) return fail(got.error());
    // End of file is an error even after some bytes arrived, and buf then holds a partial read.
    // With n of 0 the loop never runs and nothing is read.
    if (*got == 0) return fail("read " + std::string(peer) + ": unexpected end of input");
    done += *got;
  }
  return {};
}

Result<std::string> readUpTo(int fd, size_t max, std::string_view what) {
  std::string data(std::min(max, kReadUpToFirstBuffer), '\0');
  size_t got = 0;
  while (got < max) {
    // Doubles only when full and never passes max: with a max of 10000 the sizes are 4096, 8192,
    // 10000.
    if (got == data.size()) data.resize(std::min(max, data.size() * 2));
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno, "read " + std::string(what));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero filler beyond the bytes actually read.
  data.resize(got);
  return data;
}

Result<Secret> readCapped(int fd, size_t cap, std::optional<Deadline> deadline, std::string_view peer) {
  Secret s;
  // One allocation up front, so growing seldom has to move the bytes.
  s.reserve(std::min<size_t>(cap + 1, size_t{1} << 20));
  char buf[16384];
  for (;;) {
    auto got = readSomeUntil(fd, buf, sizeof buf, deadline, peer);
    if (!got) {
      // The stack buffer may still hold secret bytes from earlier rounds, so each way out of the
      // loop wipes it first.
      zeroBytes(buf, sizeof buf);
      return fail(got.error());
    }
    if (*got == 0) break;
    // Checked before appending, so s never exceeds the cap. With a cap of 10 and 8 bytes held, 2
    // more are accepted and 3 more fail.
    if (s.size() + *got > cap) {
      zeroBytes(buf, sizeof buf);
      return fail(Error::system(EFBIG, "read " + std::string(peer) + ": more than " + std::to_string(cap) + " bytes"));
    }
    s.append(std::string_view(buf, *got));
  }
  zeroBytes(buf, sizeof buf);
  return s;
}

}  // namespace pelmar
