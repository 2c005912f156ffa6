#pragma once

// The portal's listing endpoints: thin wrappers over apiCall that callers use
// only when the error is empty.

#include <vector>

#include "base/error.h"
#include "portal/records.h"
#include "portal/session.h"

namespace pelmar {

inline constexpr const char* kServersPath = "/api/servers";
inline constexpr const char* kProfileTrustPath = "/api/servers/profile-trust";

// GET /api/servers: the servers the account may use, in the portal's order.
Result<std::vector<serverChoice>> listServers(const clientSession& session);
// GET /api/servers/profile-trust: the trust catalog, fetched afresh every time.
Result<std::vector<profileTrustEntry>> profileTrust(const clientSession& session);

}  // namespace pelmar
