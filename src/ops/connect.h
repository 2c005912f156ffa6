#pragma once

// The connect flow: from a signed-in session to a running, recorded tunnel.
// `pelmar connect`, `pelmar switch` (after its stop) and the controller's
// connect and switch actions all run connectTunnel, each through the
// operation named for it below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "ops/helper_launch.h"
#include "ops/progress.h"
#include "portal/records.h"
#include "portal/session.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

// Status polls after the launch, one pause apart; "disconnected" is waited
// through on the first few only (OpenVPN may report it before it starts).
inline constexpr int kConnectPolls = 60;
inline constexpr auto kConnectPollPause = std::chrono::seconds(1);
inline constexpr int kDisconnectedGracePolls = 3;

// Starts OpenVPN through the privileged helper with exactly these checked
// profile bytes (and their device number) and returns the record of the
// started tunnel.
using HelperLaunch = std::function<Result<TunnelState>(const TrustedProfile& profile, const ClientSession& session,
                                                       std::string_view grant, std::string_view serverID)>;

// What would stop the helper, asked before any device work; `enrolling` when
// no profile is stored yet (then sudo is asked too, so that no device is
// enrolled that this computer cannot use).
using HelperPreflight = std::function<Result<void>(bool enrolling)>;

// The real one: helperPreflight of the launch.
Result<void> preflightHelper(bool enrolling, ProcessRunner& runner);

struct ConnectSeams {
  const Env& env;
  // Empty: the real ones (launchHelper, preflightHelper) over env's runner.
  HelperLaunch launch = {};
  HelperPreflight preflight = {};
  Progress& progress = noProgress();
};

// With no server named and exactly one offered, that one, untested; else the
// first whose ID equals requested byte for byte and matches the server ID
// pattern. Errors: "choose a server: pelmar connect SERVER_ID" (none named),
// "server is not available to this account" (named).
Result<ServerChoice> selectServer(const std::vector<ServerChoice>& servers, std::string_view requested);

// Takes the tunnel lock (its wait error first) and holds it until the record
// is saved; refuses while a recorded tunnel is connected or connecting ("already <word>
// to <server>; disconnect or switch first") or cannot be verified ("existing
// VPN state cannot be verified: <cause>"); chooses the server, asks the
// preflight (its error ends the flow before any device work), gets its device
// profile (checked once, against one fresh trust catalog) and a grant,
// launches the helper with exactly the checked bytes and finishes with
// finishConnect. Nothing is written to out unless the
// tunnel connects; no tunnel state changes before the launch.
Result<void> connectTunnel(const ClientSession& session, std::string_view requested, std::ostream& out,
                           const ConnectSeams& seams);

// The controller's refusal of a switch without a server.
inline constexpr std::string_view kSwitchNeedsServer = "choose a server to switch to";

// `pelmar connect [SERVER]`: the saved session, then connectTunnel.
Result<void> connectForCommandLine(std::string_view requested, std::ostream& out, const ConnectSeams& seams);

// `pelmar switch SERVER`: stops the recorded tunnel and what an interrupted
// connect left first (disconnect: its lines on out, its error ends the
// switch), then loads the saved session, then connectTunnel.
Result<void> switchForCommandLine(std::string_view server, std::ostream& out, const ConnectSeams& seams);

// The connect flow the controller runs (its tests hand in their own).
using ControllerConnectFlow =
    std::function<Result<void>(const ClientSession& session, std::string_view requested, std::ostream& out)>;

// The controller's connect: the saved session, then the flow.
Result<void> connectForController(std::string_view requested, std::ostream& out, const Env& env,
                                  const ControllerConnectFlow& connect);

// The controller's switch: the saved session first, then kSwitchNeedsServer
// without a server, then the stop of the recorded tunnel and of what an
// interrupted connect left (disconnect, its lines on out), then the flow.
Result<void> switchForController(std::string_view server, std::ostream& out, const Env& env,
                                 const ControllerConnectFlow& connect);

// Saves the record (on failure asks the new tunnel to stop and returns the
// save error), then polls the status until OpenVPN reports connected and
// writes "Connected to <name>.\n". Errors: "VPN disconnected before it became
// ready", "VPN did not report a connection within one minute"; the record
// stays after both, so status and disconnect still reach the tunnel.
Result<void> finishConnect(const TunnelState& state, const ServerChoice& selected, std::ostream& out, const Env& env,
                           Progress& progress);

}  // namespace pelmar
