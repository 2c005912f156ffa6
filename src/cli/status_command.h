#pragma once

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

// The phase's command-line word as a line starts with it ("Disconnected").
std::string lineWord(TunnelPhase phase);

// The status line for a phase and a non-empty server ID.
std::string statusLine(TunnelPhase phase, std::string_view serverID);

}  // namespace pelmar
