#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// "pelmar vpn-helper-connect": the root helper that sudo starts; reads its
// request on standard input and writes only its reply to out.
Result<void> vpnHelperConnectCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
