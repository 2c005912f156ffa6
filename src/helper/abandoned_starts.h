#pragma once

#include <string>

#include "base/clock.h"

namespace pelmar {

// A finished start discards its runtime credentials and a failed one removes
// its session directory, so a "session-" directory that still holds
// profile.ovpn, auth.txt or control.txt was left by a helper that was killed.
// Called under the helper lock (no start is in progress): stops the OpenVPN
// recorded for such a directory (stopSessionProcess) and removes the
// directory. Nothing else could reach those tunnels: their management
// password is in the directory and no user holds a record of them.
void sweepAbandonedStarts(const std::string& runtimeDir, Clock& clock);

// Whether a session directory still holds one of its runtime credentials.
bool holdsRuntimeCredentials(const std::string& sessionDir);

}  // namespace pelmar
