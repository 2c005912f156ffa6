#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// "pelmar disconnect": stops the saved tunnel and prints "Disconnected".
Result<void> disconnectCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
