#pragma once

#include <optional>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// A sign-out that removed the local session, and what it could not confirm
// beside that, one line each: "VPN disconnection could not be confirmed:
// <cause>" and "server session revocation could not be confirmed: <cause>".
struct SignedOut {
  std::optional<Error> Unconfirmed;
};

// Signing out: stops the tunnel, ends the portal session and removes the
// local one. When the session file cannot be removed the error is the raw
// causes joined with the removal error.
Result<SignedOut> signOut(const Env& env);

}  // namespace pelmar
