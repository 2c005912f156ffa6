#pragma once

// The servers this account may connect to: `pelmar servers` and the
// controller's server list.

#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "portal/records.h"

namespace pelmar {

// The saved session's server list from the portal, in the portal's order, or
// the session's error ("sign in first with: pelmar login", ...) or the portal's.
Result<std::vector<ServerChoice>> accountServers(const Env& env);

}  // namespace pelmar
