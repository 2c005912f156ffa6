#pragma once

// The tunnel as the user sees it: its status and its stop. `pelmar status`,
// `pelmar disconnect` and the controller's status and disconnect run these.

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

// The saved record's server and what OpenVPN says of it (see currentTunnel):
// kConnected, kConnecting, kDisconnected or, with Err, kUnavailable.
TunnelStatus tunnelStatusNow(const Env& env);

// Stops the recorded tunnel and removes its record; nothing to do without one.
Result<void> disconnect(const Env& env);

// Where the controller, which may be bringing the tunnel back, listens:
// <user config dir>/pelmar/agent.sock.
Result<std::string> controllerSocketPath(const Env& env);

}  // namespace pelmar
