#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// Thin wrappers over POSIX TCP sockets on the loopback address. Every wait is
// bounded: connects by a time-out, reads and writes by an absolute deadline.
using Deadline = std::chrono::steady_clock::time_point;

// "127.0.0.1:<port>", the address text used in errors.
std::string loopbackAddress(std::int64_t port);

// Connects to 127.0.0.1:port within the time-out. The socket stays
// non-blocking; use the deadline-bounded calls below on it. Errors read
// "dial tcp 127.0.0.1:<port>: <reason>" and keep errno (ECONNREFUSED, ETIMEDOUT).
Result<UniqueFd> dialLoopback(std::int64_t port, std::chrono::milliseconds timeout);

// Writes all of data before the deadline.
Result<void> writeAll(int fd, std::string_view data, Deadline deadline, std::string_view peer);

// Reads at most max bytes before the deadline; 0 means the peer closed.
Result<size_t> readSome(int fd, char* buf, size_t max, Deadline deadline, std::string_view peer);

}  // namespace pelmar
