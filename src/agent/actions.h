#pragma once

// The controller's actions: one decoded request in, one reply out.

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/messages.h"
#include "base/clock.h"
#include "base/error.h"
#include "ops/connect.h"
#include "ops/helper_launch.h"
#include "ops/tunnel_follow.h"

namespace pelmar {

// The controller's own refusals, sent as the reply's "error".
inline constexpr std::string_view kUnsupportedProtocol = "unsupported controller protocol";
inline constexpr std::string_view kInvalidServerID = "invalid server ID";
inline constexpr std::string_view kNeedsTerminal =
    "VPN control needs an interactive terminal until the native privilege helper is installed";
inline constexpr std::string_view kUnsupportedAction = "unsupported controller action";
inline constexpr std::string_view kInvalidRequest = "invalid controller request";

// What the actions reach beyond the saved files, the portal and the
// management interface: whether the controller's standard input is a
// terminal, the unattended-helper probe, and the connect flow. Tests hand in
// their own. The env's clock bounds every wait and reads the time.
class AgentSystem {
 public:
  virtual ~AgentSystem() = default;
  virtual bool standardInputIsTerminal() = 0;
  // Whether the privileged helper is installed and sudo lets this user run
  // it without a password.
  virtual bool unattendedVPNAvailable() = 0;
  // The same, telling a probe that did not answer in time (kUnknown) from a
  // "no": only a "no" refuses a connect, whose launch then tells.
  virtual HelperAccess helperAccess() {
    return unattendedVPNAvailable() ? HelperAccess::kAllowed : HelperAccess::kRefused;
  }
  // A launch failed: what was learned of the helper is asked again.
  virtual void forgetHelperAccess() {}
  // The connect flow for the requested server (empty: the account's only one).
  virtual Result<void> connectTunnel(const ClientSession& session, std::string_view requested, std::ostream& out) = 0;
  virtual const Env& env() = 0;
  // Whether the controller's watch is bringing the recorded tunnel back: its
  // status is then kConnecting, not kDisconnected.
  virtual bool reconnecting() { return false; }
  // Why the helper cannot be used unattended, as the line that follows the
  // terminal refusal (empty: nothing more to say).
  virtual std::string helperUnavailableReason() { return {}; }
  // The reconnect in progress, if any (safe from any task).
  virtual std::optional<AgentReconnect> reconnectProgress() { return std::nullopt; }
  // Starts following the recorded tunnel's state on a held management
  // connection (ops/tunnel_follow.h); the controller does so once it serves.
  virtual void startFollowing() {}
  // The follower, once started; nothing without one (every status then asks
  // OpenVPN).
  virtual TunnelFollower* follower() { return nullptr; }

  // The servers whose tunnel an interrupted connect had left and a status
  // stopped: told in every status until the person's next connect, switch
  // or disconnect (safe from any task).
  void rememberLostStops(const std::vector<std::string>& servers);
  std::vector<std::string> lostStops();
  void forgetLostStops();

 private:
  std::mutex lostMu_;
  std::vector<std::string> lost_;
};

// Keeps the follower's management connection closed while it lives, for an
// action that talks to OpenVPN itself (a stop, a connect, a nudge).
std::optional<TunnelFollower::Yield> yieldManagement(AgentSystem& sys);

// The real terminal, probe and connect flow, in this env.
std::unique_ptr<AgentSystem> realAgentSystem(const Env& env);

// <user config dir>/pelmar/agent.sock.
Result<std::string> agentSocketPath(const Env& env);

// The failure reply: version 1, ok false, the error's text, nothing else.
AgentResponse agentError(const Error& err);

// The tunnel status with whether a connect or switch can be carried out now
// (a tunnel an interrupted connect left is stopped first, and remembered):
// always when connected; otherwise never without a usable session; otherwise
// when standard input is a terminal or the unattended helper is available.
// Never fills DeviceLabel.
AgentStatus agentCurrentStatus(AgentSystem& sys);

// Whether a connect can start without a person at hand once signed in: a
// terminal on standard input, or the unattended helper.
bool agentCanControl(AgentSystem& sys);

// The controller's journal line for one answered request, without the line
// feed: "<action>[ <server>]: <error>" for every error reply ("request" in
// place of an action that is not one of the five), "<action> <server>:
// <state>" for a connect or switch carried out, "disconnected" for a
// disconnect; nothing for a status or server list that succeeded. An error of
// several lines (a refusal and its reason) gives one line each, every one with
// the same prefix; error texts are made printable; no secret is ever part of a
// reply.
std::optional<std::string> agentJournalLine(const AgentRequest& req, const AgentResponse& resp);

// The reply to "reconnect-state": ok, and the reconnect in progress if any.
// Needs no action lock (a reconnect holds it while it tries).
AgentResponse reconnectStateReply(AgentSystem& sys);

// Handles one request (the caller holds the action lock). `out` receives the
// connect flow's success line. Every failure is an agentError reply.
AgentResponse processAgentRequest(const AgentRequest& req, std::ostream& out, AgentSystem& sys);

}  // namespace pelmar
