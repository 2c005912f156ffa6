#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

inline constexpr const char* kNoServersLine = "No approved VPN servers yet. Check your access request in the portal.";

// `pelmar servers`: one "ID  Name" line per server, in the portal's order.
Result<void> serversCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

}  // namespace pelmar
