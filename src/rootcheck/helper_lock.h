#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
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

inline constexpr auto kHelperLockPause = std::chrono::milliseconds(100);

// The same lock for a step that is not a start (stopping what an interrupted
// start left): one held by a start in progress is tried again every
// kHelperLockPause, for at most `wait`; then "another VPN connection is
// starting" as above.
Result<UniqueFd> acquireHelperLockWithin(std::string_view runtimeDir, std::chrono::milliseconds wait, Clock& clock);

}  // namespace pelmar
