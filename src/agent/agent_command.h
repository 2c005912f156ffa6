#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar {

// "pelmar agent": runs the controller until SIGINT or SIGTERM.
Result<void> agentCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace pelmar
