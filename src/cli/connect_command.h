#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// pelmar connect [SERVER]: the saved session, then the connect flow.
Result<void> connectCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);
// pelmar switch SERVER: the running tunnel is stopped first; a failed stop
// ends the command before the session is read.
Result<void> switchCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
