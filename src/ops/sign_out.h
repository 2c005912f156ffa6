#pragma once

#include <ostream>

#include "base/error.h"

namespace pelmar {

// Signing out: stops the tunnel, ends the portal session and removes the
// local one, writing "Signed out on this computer\n" to out once the session
// file is gone. What could not be confirmed is reported afterwards, one line
// each: "VPN disconnection could not be confirmed: <cause>" and "server
// session revocation could not be confirmed: <cause>". When the session file
// cannot be removed nothing is written and the raw causes are joined with the
// removal error.
Result<void> signOut(std::ostream& out);

}  // namespace pelmar
