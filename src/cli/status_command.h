#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// "pelmar status": "Connected · <server>" (and likewise Connecting or
// Disconnected) for a saved tunnel, "Disconnected" without one, or the error.
Result<void> statusCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

// The status line for a status word and a non-empty server ID.
std::string statusLine(std::string_view word, std::string_view serverID);

}  // namespace pelmar
