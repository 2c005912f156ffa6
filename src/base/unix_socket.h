#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// Stream sockets on a Unix path, the one place that builds their addresses.

// Connects to the listener at path. A Unix connect completes at once or waits
// for room in the listener's backlog; that wait ends at the deadline (at least
// a millisecond is given). Errors: "dial unix <path>: <reason>" for a path too
// long for a socket address (errno ENAMETOOLONG) and for a failed connect
// (ECONNREFUSED, ENOENT, EAGAIN when the wait ran out, ...); "socket: <reason>"
// and "setsockopt: <reason>" when the socket cannot be made.
Result<UniqueFd> dialUnix(const std::string& path, Deadline deadline);

// A socket bound to path and listening with the given backlog; nothing may
// exist at path. Errors: "listen unix <path>: <reason>" (a path too long is
// ENAMETOOLONG); when listen itself fails the bound path is removed again.
Result<UniqueFd> listenUnix(const std::string& path, int backlog);

}  // namespace pelmar
