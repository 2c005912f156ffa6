#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "tunnel/phase/tunnel_phase.h"

namespace pelmar {

// "pelmar status": "Connected · <server>" (and likewise Connecting or
// Disconnected) for a saved tunnel, "Disconnected" without one, or the error.
// A saved tunnel that is not connected while the controller reconnects to it
// adds the controller's line (reconnectingText), asked within half a second.
Result<void> statusCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

// Under lockdown, a status without a connected tunnel adds the line
// "Traffic is blocked until the VPN is connected."

// "pelmar captive-portal" (not on the usage line): asks the helper to open
// the captive-portal exception the administrator's policy allows, and says
// for how long: "DNS and web traffic may leave outside the VPN for N
// minutes, so that this network's sign-in page can be reached."
Result<void> captivePortalCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

// "pelmar status --json": one line, a JSON object of version
// kStatusReportVersion: "state" (the command line's word), "server_id",
// "name" (from the portal when signed in, else the controller's, left out
// when neither gives it), "since" and "address" (while connected or
// connecting, from OpenVPN), "reconnecting" (the controller is bringing this
// server's tunnel back) and, when the state cannot be told, "error". Exits
// with statusExitStatus; any other second word prints the usage line.
inline constexpr std::int64_t kStatusReportVersion = 1;
// 0 connected, 2 connecting (or disconnected while the controller
// reconnects), 3 disconnected, 1 when the state cannot be told.
int statusExitStatus(TunnelPhase phase, bool reconnecting);

// The phase's command-line word as a line starts with it ("Disconnected").
std::string lineWord(TunnelPhase phase);

// The status line for a phase and a non-empty server ID.
std::string statusLine(TunnelPhase phase, std::string_view serverID);

}  // namespace pelmar
