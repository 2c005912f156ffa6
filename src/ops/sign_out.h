#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// A sign-out that removed the local session, and what it could not confirm
// beside that, one line each: "VPN disconnection could not be confirmed:
// <cause>" and "server session revocation could not be confirmed: <cause>".
// Stopped: the lines of the tunnels an interrupted connect had left, which
// the sign-out stopped (lostTunnelLines).
struct SignedOut {
  std::optional<Error> Unconfirmed;
  std::vector<std::string> Stopped;
};

// Signing out: stops the tunnel and what an interrupted connect left
// (disconnect, so no start note outlives the session), ends the portal session and removes the
// local one. When the session file cannot be removed the error is the raw
// causes joined with the removal error.
Result<SignedOut> signOut(const Env& env);

}  // namespace pelmar
