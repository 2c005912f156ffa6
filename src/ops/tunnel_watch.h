#pragma once

// What the controller's tunnel watch needs of the real system, one function
// per need: a look at the recorded tunnel, the portal's word on the saved
// session, a reconnect to a dropped tunnel, and a nudge for an OpenVPN that
// hangs on reconnecting. The decisions are the controller's (agent/watcher.h).

#include <cstdint>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "ops/tunnel_follow.h"
#include "portal/session.h"
#include "tunnel/phase/tunnel_phase.h"

namespace pelmar {

// One look at the recorded tunnel.
struct TunnelSighting {
  TunnelPhase Phase = TunnelPhase::kUnavailable;  // kUnavailable also when it cannot be told
  std::string ServerID;                           // the record's server; empty when there is no record
  std::int64_t Port = 0;                          // the record's management port: tells one tunnel from the next
  // The tunnel was told to stop: a stop's "signal SIGTERM" was accepted, or
  // OpenVPN itself says it is exiting. Its end is never a drop.
  bool Stopping = false;

  bool sameTunnel(const TunnelSighting& other) const { return ServerID == other.ServerID && Port == other.Port; }
};

// What the portal says of the saved session.
struct PortalCheck {
  std::string Name;              // the server's name; its ID when the portal did not say
  std::optional<Error> Refusal;  // the portal refused the session (401, 403)
};

// The record and OpenVPN's state, read together under the tunnel lock so
// that a disconnect of another process (which stops OpenVPN first and
// removes the record after) is seen whole or not at all. kDisconnected
// without a server when there is no record; kUnavailable when the lock, the
// record or the state cannot be had.
TunnelSighting lookAtTunnel(const Env& env);
// The same, taking OpenVPN's state from the follower when it knows it for
// the record (no management exchange); else as above.
TunnelSighting lookAtTunnel(const Env& env, TunnelFollower& follower);

// The record's server and management port without asking OpenVPN (Phase
// left kUnavailable); nothing without a readable record.
std::optional<TunnelSighting> recordedTunnel(const Env& env);

// Asks the portal for the session's server list: Name is serverID's name
// there (serverID itself when the list does not say, or cannot be had);
// Refusal is set only when the portal refused the session (401 or 403), so
// that a portal out of reach is no reason to give up.
PortalCheck checkPortalSession(const ClientSession& session, const std::string& serverID, Clock& clock);

// The connect flow to the dropped tunnel's server, its success line
// discarded. The helper is launched only while the record, under the tunnel
// lock, is still the dropped one; else "the VPN was disconnected meanwhile"
// and nothing is started.
Result<void> reconnectDropped(const ClientSession& session, const TunnelSighting& dropped, const Env& env);

// "signal SIGUSR1" to the recorded OpenVPN: it restarts its connection at once.
Result<void> nudgeTunnel(const Env& env);

}  // namespace pelmar
