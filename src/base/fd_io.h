#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"

namespace pelmar {

// Deadline-bounded I/O on any descriptor (sockets, pipes). Each call polls
// before reading or writing, so a silent or stalled peer costs at most the
// time left until the deadline. Sockets are written with MSG_NOSIGNAL, so a
// closed peer is an EPIPE error, never a signal. Errors name the operation
// and the peer: "write <peer>: <reason>", "read <peer>: <reason>", and
// "<op> <peer>: i/o timeout" (errno ETIMEDOUT) when the deadline passes.

// Waits until fd is writable (for example, a non-blocking connect has
// finished) before the deadline. Errors: "<what>: i/o timeout" (errno
// ETIMEDOUT), "<what>: <reason>".
Result<void> waitWritable(int fd, Deadline deadline, std::string_view what);

// What writeFully does when a descriptor someone made non-blocking is full.
enum class WhenFull {
  kFail,         // returns EAGAIN: a log line is dropped, the writer never stalls
  kWaitForRoom,  // waits, without a bound, until it takes more
};

// Writes all of data to a descriptor (a file, standard error, a pipe),
// retrying interrupted and partial writes. Returns 0, or the errno of the
// write that failed (EIO when the descriptor takes no more bytes). Only write
// and poll: safe in a forked child and a signal handler.
int writeFully(int fd, std::string_view data, WhenFull whenFull = WhenFull::kFail);

// Writes all of data before the deadline.
Result<void> writeAll(int fd, std::string_view data, Deadline deadline, std::string_view peer);

// Reads at most max bytes before the deadline; 0 means end of file.
Result<size_t> readSome(int fd, char* buf, size_t max, Deadline deadline, std::string_view peer);

// Reads exactly n bytes before the deadline. End of file first is the error
// "read <peer>: unexpected end of input" (errno 0); callers that fix their
// own text (framing) map it.
Result<void> readExact(int fd, char* buf, size_t n, Deadline deadline, std::string_view peer);

// Reads a blocking descriptor (a small file) from where it stands until end
// of file or max bytes, whichever comes first, retrying interrupted and short
// reads: a longer file is cut at max (callers that must tell one apart ask
// for one byte more). No deadline. Error: "read <what>: <reason>".
Result<std::string> readUpTo(int fd, size_t max, std::string_view what);

// Reads until end of file. More than cap bytes is the error
// "read <peer>: more than <cap> bytes" (errno EFBIG); the bytes read are zeroed before
// that error is returned. No deadline: std::nullopt waits as long as the
// writer keeps the descriptor open (callers race it against their own
// bound or give a deadline).
Result<Secret> readCapped(int fd, size_t cap, std::optional<Deadline> deadline, std::string_view peer);

}  // namespace pelmar
