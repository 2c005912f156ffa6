#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar {

Result<void> loginCommand(const std::vector<std::string>& args, std::ostream& out);
Result<void> loginUICommand(const std::vector<std::string>& args, std::ostream& out);
Result<void> logoutCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace pelmar
