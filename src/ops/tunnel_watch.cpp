/*
 * Reads the tunnel record and acts on it: reports the tunnel's phase, starts a connect to a
 * dropped tunnel's server, or sends its OpenVPN a signal, besides asking the portal about a
 * session. The record is loaded afresh on each such call and nothing is kept between calls. A
 * caller holds on to a TunnelSighting and hands it back to reconnectDropped, which compares its
 * server and port with the record of that moment.
 */
#include "ops/tunnel_watch.h"

#include <sstream>
#include <string_view>
#include <vector>

#include "ops/connect.h"
#include "ops/helper_launch.h"
#include "portal/endpoints.h"
#include "store/tunnel_lock.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

// The lock is a local, so it is held until the sighting is complete, through the status query too.
TunnelSighting lookAtTunnelWith(const Env& env, TunnelFollower* follower) {
  auto lock = lockTunnel(env);
  if (!lock) return TunnelSighting{.Phase = TunnelPhase::kUnavailable};
  auto state = loadTunnelState(env);
  if (!state)
    return TunnelSighting{.Phase = state.error().isNotExist() ? TunnelPhase::kDisconnected : TunnelPhase::kUnavailable};
  std::optional<TunnelStatus> known;
  if (follower != nullptr) known = follower->knownFor(*state);
  // Without an answer from the follower, OpenVPN itself is asked. A status with an error still
  // yields server and port, so sameTunnel works on a kUnavailable sighting.
  const TunnelStatus status = known ? std::move(*known) : currentTunnel(env);
  return TunnelSighting{.Phase = status.Err ? TunnelPhase::kUnavailable : status.Phase,
                        .ServerID = state->ServerID,
                        .Port = state->Port,
                        .Stopping = status.Exiting || stopWasAccepted(env, *state)};
}

}  // namespace

TunnelSighting lookAtTunnel(const Env& env) {
  return lookAtTunnelWith(env, nullptr);
}

TunnelSighting lookAtTunnel(const Env& env, TunnelFollower& follower) {
  return lookAtTunnelWith(env, &follower);
}

std::optional<TunnelSighting> recordedTunnel(const Env& env) {
  auto state = loadTunnelState(env);
  if (!state) return std::nullopt;
  return TunnelSighting{.ServerID = state->ServerID, .Port = state->Port};
}

PortalCheck checkPortalSession(const ClientSession& session, const std::string& serverID, Clock& clock) {
  auto list = listServers(session, clock);
  PortalCheck check{.Name = serverID};
  if (!list) {
    if (list.error().refused()) check.Refusal = list.error();
    return check;
  }
  for (const ServerChoice& s : *list) {
    // An entry without a name is passed over, which leaves the ID in Name.
    if (s.ID == serverID && !s.Name.empty()) {
      check.Name = s.Name;
      break;
    }
  }
  return check;
}

Result<void> reconnectDropped(const ClientSession& session, const TunnelSighting& dropped, const Env& env) {
  // The launch runs while the connect flow holds the tunnel lock: a
  // disconnect that removed the dropped record since the last look is seen
  // there, and nothing is started.
  const auto stillDropped = [dropped, &env]() -> Result<void> {
    auto state = loadTunnelState(env);
    // The same server on another port counts as another tunnel, so a connect made meanwhile also
    // ends this one.
    if (!state || state->ServerID != dropped.ServerID || state->Port != dropped.Port)
      return fail(Error("the VPN was disconnected meanwhile"));
    return {};
  };
  HelperLaunch guarded = [stillDropped, &env](const TrustedProfile& profile, const ClientSession& s,
                                              std::string_view grant,
                                              std::string_view serverID) -> Result<TunnelState> {
    // Checked again although the preflight did so: the record may have changed between the two.
    if (auto same = stillDropped(); !same) return fail(same.error());
    return launchHelper(profile, s, grant, serverID, env.runner());
  };
  // The record is looked at before the helper's preflight too: a tunnel the
  // user stopped meanwhile is not the helper's business.
  HelperPreflight preflight = [stillDropped, &env](bool enrolling) -> Result<void> {
    if (auto same = stillDropped(); !same) return same;
    return preflightHelper(enrolling, env.runner());
  };
  std::ostringstream discard;  // the success line is for terminals
  return connectTunnel(
      session, dropped.ServerID, discard,
      ConnectSeams{
          .env = env, .launch = std::move(guarded), .preflight = std::move(preflight), .progress = noProgress()});
}

Result<void> nudgeTunnel(const Env& env) {
  Clock& clock = env.clock();
  auto state = loadTunnelState(env);
  if (!state) return fail(state.error());
  // The reply lines are dropped; only a failed exchange is reported.
  auto lines = managementCommand(*state, "signal SIGUSR1", clock);
  if (!lines) return fail(lines.error());
  return {};
}

}  // namespace pelmar
