#include "agent/actions.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/helper_access_cache.h"
#include "base/patterns.h"
#include "base/terminal.h"
#include "base/text.h"
#include "ops/connect.h"
#include "ops/helper_launch.h"
#include "ops/servers.h"
#include "ops/sign_in.h"
#include "ops/tunnel_control.h"

namespace pelmar {

namespace {

class RealAgentSystem final : public AgentSystem {
 public:
  explicit RealAgentSystem(const Env& env)
      : env_(env),
        access_(
            env.clock(), [&env] { return probeHelperAccess(env.runner()); }, helperAccessFingerprint) {}
  bool standardInputIsTerminal() override { return isTerminal(STDIN_FILENO); }
  // Learned once, not per request (agent/helper_access_cache.h); a probe that
  // has not answered yet is no "yes" here.
  bool unattendedVPNAvailable() override { return access_.get() == HelperAccess::kAllowed; }
  HelperAccess helperAccess() override { return access_.get(); }
  void forgetHelperAccess() override { access_.forget(); }
  std::string helperUnavailableReason() override {
    auto usable = helperPreflight(true, env_.runner());
    return usable ? std::string() : usable.error().text();
  }
  Result<void> connectTunnel(const ClientSession& session, std::string_view requested, std::ostream& out) override {
    // No progress line: the controller has no terminal of its own to draw on.
    auto connected = pelmar::connectTunnel(session, requested, out, {.env = env_});
    if (!connected) access_.forget();  // a refused launch may mean the rules changed
    return connected;
  }
  const Env& env() override { return env_; }
  void startFollowing() override {
    if (!follower_) follower_ = TunnelFollower::start(env_);
  }
  TunnelFollower* follower() override { return follower_.get(); }

 private:
  const Env& env_;
  HelperAccessCache access_;
  std::unique_ptr<TunnelFollower> follower_;
};

AgentResponse refuse(std::string_view text) {
  return agentError(Error(std::string(text)));
}

AgentResponse okWithStatus(AgentSystem& sys) {
  return AgentResponse{.Version = kAgentProtocolVersion, .OK = true, .Status = agentCurrentStatus(sys)};
}

// An action that takes no server refuses one with "<action> does not take a server".
std::optional<AgentResponse> refuseServer(const AgentRequest& req) {
  if (req.ServerID.empty()) return std::nullopt;
  return refuse(req.Action + " does not take a server");
}

AgentResponse connectOrSwitch(const AgentRequest& req, std::ostream& out, AgentSystem& sys) {
  if (!sys.standardInputIsTerminal() && sys.helperAccess() == HelperAccess::kRefused) {
    // The fixed text names no cause a terminal would fix; the line after it does.
    const std::string reason = sys.helperUnavailableReason();
    if (reason.empty()) return refuse(kNeedsTerminal);
    return agentError(Error::joined({Error(std::string(kNeedsTerminal)), Error(reason)}));
  }
  const ControllerConnectFlow flow = [&sys](const ClientSession& session, std::string_view requested,
                                            std::ostream& to) { return sys.connectTunnel(session, requested, to); };
  const auto operation = req.Action == kActionSwitch ? switchForController : connectForController;
  const auto yielded = yieldManagement(sys);
  if (auto connected = operation(req.ServerID, out, sys.env(), flow); !connected) return agentError(connected.error());
  return okWithStatus(sys);
}

AgentResponse servers(const AgentRequest& req, AgentSystem& sys) {
  if (auto refused = refuseServer(req)) return *refused;
  auto list = accountServers(sys.env());
  if (!list) return agentError(list.error());
  AgentResponse resp = okWithStatus(sys);
  resp.Servers.reserve(list->size());
  for (ServerChoice& s : *list)
    resp.Servers.push_back({std::move(s.ID), std::move(s.Name)});
  return resp;
}

}  // namespace

std::unique_ptr<AgentSystem> realAgentSystem(const Env& env) {
  return std::make_unique<RealAgentSystem>(env);
}

Result<std::string> agentSocketPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/agent.sock";
}

AgentResponse agentError(const Error& err) {
  return AgentResponse{.Version = kAgentProtocolVersion, .OK = false, .Error = err.text()};
}

std::optional<TunnelFollower::Yield> yieldManagement(AgentSystem& sys) {
  TunnelFollower* f = sys.follower();
  if (f == nullptr) return std::nullopt;
  return f->yield();
}

AgentStatus agentCurrentStatus(AgentSystem& sys) {
  // A tunnel an interrupted connect left is stopped first (the helper's
  // journal line says so, the status tells the window); a failure keeps its
  // note for the next look.
  if (auto settled = settleInterruptedConnect(sys.env()); settled && !settled->empty()) sys.rememberLostStops(*settled);
  // What the follower knows costs no management exchange; only when it does
  // not know (not held yet, yielded, OpenVPN not answering) is OpenVPN asked.
  std::optional<TunnelStatus> known;
  if (TunnelFollower* f = sys.follower()) known = f->known();
  const TunnelStatus tunnel = known ? std::move(*known) : tunnelStatusNow(sys.env());
  TunnelPhase phase = tunnel.Err ? TunnelPhase::kUnavailable : tunnel.Phase;
  if (phase == TunnelPhase::kDisconnected && !tunnel.ServerID.empty() && sys.reconnecting())
    phase = TunnelPhase::kConnecting;
  AgentStatus status{.State = std::string(protocolWord(phase)), .ServerID = tunnel.ServerID};
  if (phase == TunnelPhase::kConnected) status.Address = tunnel.Address;
  // A recorded tunnel was up once (the record is written after OpenVPN said
  // so): connecting again is OpenVPN's own reconnect, or the watch's.
  status.Reconnecting = phase == TunnelPhase::kConnecting && !tunnel.ServerID.empty();
  status.StoppedLost = sys.lostStops();
  if (phase == TunnelPhase::kConnected) {
    status.CanControl = true;
  } else if (!signedInSession(sys.env())) {
    status.CanControl = false;
  } else {
    status.CanControl = agentCanControl(sys);
  }
  return status;
}

bool agentCanControl(AgentSystem& sys) {
  return sys.standardInputIsTerminal() || sys.unattendedVPNAvailable();
}

std::optional<std::string> agentJournalLine(const AgentRequest& req, const AgentResponse& resp) {
  const bool known = isAgentAction(req.Action);
  if (resp.OK) {
    if (req.Action == kActionDisconnect) return std::string(protocolWord(TunnelPhase::kDisconnected));
    if (req.Action != kActionConnect && req.Action != kActionSwitch) return std::nullopt;
    const AgentStatus status = resp.Status.value_or(AgentStatus{});
    return req.Action + " " + status.ServerID + ": " + status.State;
  }
  std::string line = known ? req.Action : "request";
  // A server ID is named only when it is one: anything else was refused as such.
  if (known && !req.ServerID.empty() && fullMatch(patterns().serverID, req.ServerID)) line += " " + req.ServerID;
  // One journal line per line of the error, each with the request's prefix,
  // so that no text from elsewhere can stand as a line of its own.
  const std::string prefix = line + ": ";
  std::string lines;
  std::string_view rest = resp.Error;
  for (;;) {
    const auto end = rest.find('\n');
    lines += prefix + printable(rest.substr(0, end));
    if (end == std::string_view::npos) return lines;
    lines += '\n';
    rest.remove_prefix(end + 1);
  }
}

void AgentSystem::rememberLostStops(const std::vector<std::string>& servers) {
  std::lock_guard lock(lostMu_);
  for (const std::string& server : servers) {
    if (std::find(lost_.begin(), lost_.end(), server) == lost_.end()) lost_.push_back(server);
  }
}

std::vector<std::string> AgentSystem::lostStops() {
  std::lock_guard lock(lostMu_);
  return lost_;
}

void AgentSystem::forgetLostStops() {
  std::lock_guard lock(lostMu_);
  lost_.clear();
}

AgentResponse reconnectStateReply(AgentSystem& sys) {
  return AgentResponse{.Version = kAgentProtocolVersion, .OK = true, .Reconnect = sys.reconnectProgress()};
}

AgentResponse processAgentRequest(const AgentRequest& req, std::ostream& out, AgentSystem& sys) {
  if (req.Version != kAgentProtocolVersion) return refuse(kUnsupportedProtocol);
  if (!req.ServerID.empty() && !fullMatch(patterns().serverID, req.ServerID)) return refuse(kInvalidServerID);
  if (req.Action == kActionStatus) {
    if (auto refused = refuseServer(req)) return *refused;
    return okWithStatus(sys);
  }
  // The person acts: what was stopped before is told no more.
  if (req.Action == kActionConnect || req.Action == kActionSwitch || req.Action == kActionDisconnect)
    sys.forgetLostStops();
  if (req.Action == kActionConnect || req.Action == kActionSwitch) return connectOrSwitch(req, out, sys);
  if (req.Action == kActionServers) return servers(req, sys);
  if (req.Action == kActionReconnectState) return reconnectStateReply(sys);
  if (req.Action == kActionDisconnect) {
    if (auto refused = refuseServer(req)) return *refused;
    {
      const auto yielded = yieldManagement(sys);
      if (auto stopped = disconnect(sys.env()); !stopped) return agentError(stopped.error());
    }
    return okWithStatus(sys);
  }
  return refuse(kUnsupportedAction);
}

}  // namespace pelmar
