/*
 * Declares the sign-in handlers, for a terminal and for another program, and the sign-out handler,
 * in the signature the command table expects.
 */
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

Result<void> loginCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);
Result<void> loginUICommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);
Result<void> logoutCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
