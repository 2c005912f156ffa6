#pragma once

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// Takes the exclusive, non-waiting lock that keeps two tunnel starts apart:
// flock(LOCK_EX | LOCK_NB) on "helper.lock" in runtimeDir, created 0600 when
// missing and never written. The caller holds the lock until it closes the
// returned descriptor (close-on-exec, so OpenVPN never inherits it). On
// failure nothing is left open. Errors: "cannot open VPN helper lock: <cause>",
// "unsafe VPN helper lock" (not a regular file of mode 0600), "VPN helper lock
// is not root-owned", "another VPN connection is starting".
Result<UniqueFd> acquireHelperLock(std::string_view runtimeDir);

}  // namespace pelmar
