#pragma once

// The tunnel as the user sees it: its status and its stop. `pelmar status`,
// `pelmar disconnect` and the controller's status and disconnect run these.

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

// The saved record's server and what OpenVPN says of it (see currentTunnel):
// kConnected, kConnecting, kDisconnected or, with Err, kUnavailable.
TunnelStatus tunnelStatusNow(const Env& env);

// Stops the recorded tunnel and removes its record; nothing to do without one.
// A tunnel that an interrupted connect left is stopped too
// (settleInterruptedConnect): its lines (lostTunnelLines). Sign-out and
// switch stop the tunnel through this too, so no start note outlives them. The recorded tunnel's stop error
// comes first, then the settling's.
Result<std::vector<std::string>> disconnect(const Env& env);

// What an interrupted connect left: when tunnel.starting names a connect that
// no longer runs (the tunnel lock is free; a connect in progress is left
// alone), asks the helper to stop this user's tunnels that no record reaches
// and removes the note. The servers of the tunnels it stopped (see
// lostTunnelLines); errors: stopLostTunnels' and the note's, the note kept.
Result<std::vector<std::string>> settleInterruptedConnect(const Env& env);
// The same for a caller that holds the tunnel lock.
Result<std::vector<std::string>> settleInterruptedConnectLocked(const Env& env);

// One line per server whose tunnel was settled: "Stopped the VPN tunnel to
// SERVER that an interrupted connect had started."
std::vector<std::string> lostTunnelLines(const std::vector<std::string>& servers);

// A connect notes the server in <config dir>/tunnel.starting before it
// launches the helper, and removes the note once the tunnel is recorded or
// nothing was started. A note left behind names a connect that ended in
// between (killed, or its helper killed): a tunnel that only the helper can
// find again may run, and the next command has it stopped.
Result<void> notePendingStart(const Env& env, std::string_view serverID);
// Removes the note; a missing note is no error.
Result<void> forgetPendingStart(const Env& env);

// Where the controller, which may be bringing the tunnel back, listens:
// <user config dir>/pelmar/agent.sock.
Result<std::string> controllerSocketPath(const Env& env);

}  // namespace pelmar
