#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// "pelmar agent": runs the controller until SIGINT or SIGTERM.
Result<void> agentCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
