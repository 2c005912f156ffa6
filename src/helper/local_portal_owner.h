#pragma once

#include <cstdint>

#include "base/error.h"

namespace pelmar {

// The port of the local development portal "http://127.0.0.1:8080".
inline constexpr std::uint16_t kLocalTestPortalPort = 8080;

// Before the root helper sends the local development portal anything (the
// session cookie), the listener on 127.0.0.1:8080 must belong to root: the
// marker only says that such a portal may be trusted, and any local user can
// bind a free port. Only one listener can hold the address, so the one found
// is the one the request reaches. Errors: "local development portal is not
// root's" (another owner, or nothing listens there) and "cannot check the
// owner of the local development portal: <cause>".
Result<void> checkLocalTestPortalOwner();

}  // namespace pelmar
