#pragma once

// The tunnel as the user sees it: its status and its stop. `pelmar status`,
// `pelmar disconnect` and the controller's status and disconnect run these.

#include "base/clock.h"
#include "base/error.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

// The saved record's server and what OpenVPN says of it (see currentTunnel):
// kConnected, kConnecting, kDisconnected or, with Err, kUnavailable.
tunnelStatus tunnelStatusNow(Clock& clock);

// Stops the recorded tunnel and removes its record; nothing to do without one.
Result<void> disconnect(Clock& clock);

}  // namespace pelmar
