#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar {

// "pelmar status": "Connected · <server>" (and likewise Connecting or
// Disconnected) for a saved tunnel, "Disconnected" without one, or the error.
// A saved tunnel that is not connected while the controller reconnects to it
// adds the controller's line (reconnectingText), asked within half a second.
Result<void> statusCommand(const std::vector<std::string>& args, std::ostream& out);

// The status line for a status word and a non-empty server ID.
std::string statusLine(std::string_view word, std::string_view serverID);

}  // namespace pelmar
