#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace pelmar {

// Thin wrappers over POSIX TCP sockets on the loopback address. Every wait is
// bounded: connects by a time-out, reads and writes by an absolute deadline.

// "127.0.0.1:<port>", the address text used in errors.
std::string loopbackAddress(std::int64_t port);

// Connects to 127.0.0.1:port before the deadline. The socket stays
// non-blocking; use the deadline-bounded calls of base/fd_io.h on it. Errors
// read "dial tcp 127.0.0.1:<port>: <reason>" and keep errno (ECONNREFUSED,
// ETIMEDOUT).
Result<UniqueFd> dialLoopback(std::int64_t port, Deadline deadline);

}  // namespace pelmar
