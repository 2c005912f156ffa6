#pragma once

#include <string>

#include "base/clock.h"

namespace pelmar {

// A finished start discards its runtime credentials and a failed one removes
// its session directory, so a "session-" directory that still holds
// profile.ovpn, auth.txt or control.txt was left by a helper that was killed.
// Called under the helper lock (no start is in progress): stops every OpenVPN
// started for such a directory (SIGTERM, SIGKILL after kAbandonedStopWait) and
// removes the directory. Nothing else could reach those tunnels: their
// management password is in the directory and no user holds a record of them.
void sweepAbandonedStarts(const std::string& runtimeDir, Clock& clock);

// Stops every OpenVPN started with "--config <sessionDir>/profile.ovpn":
// SIGTERM, and SIGKILL to any still there after kAbandonedStopWait (a stopped
// process never acts on SIGTERM).
void stopOpenVPNsOf(const std::string& sessionDir, Clock& clock);

// Whether an OpenVPN started with "--config <sessionDir>/profile.ovpn" still
// runs (a zombie does not count).
bool openVPNRunsFor(const std::string& sessionDir);

inline constexpr auto kAbandonedStopWait = std::chrono::seconds(5);
inline constexpr auto kAbandonedStopPause = std::chrono::milliseconds(100);

}  // namespace pelmar
