#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// `pelmar remove-device SERVER`: the saved session, then the device removal.
Result<void> removeDeviceCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
