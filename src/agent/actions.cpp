#include "agent/actions.h"

#include <unistd.h>

#include <utility>
#include <vector>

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

class SystemAgentHost final : public AgentHost {
 public:
  explicit SystemAgentHost(const Env& env) : env_(env) {}
  bool standardInputIsTerminal() override { return isTerminal(STDIN_FILENO); }
  bool unattendedVPNAvailable() override { return linuxUnattendedHelperAvailable(env_.runner()); }
  std::string helperUnavailableReason() override {
    auto usable = helperPreflight(true, env_.runner());
    return usable ? std::string() : usable.error().text();
  }
  Result<void> connectTunnel(const clientSession& session, std::string_view requested, std::ostream& out) override {
    // No progress line: the controller has no terminal of its own to draw on.
    return pelmar::connectTunnel(session, requested, out, {.env = env_});
  }
  const Env& env() override { return env_; }

 private:
  const Env& env_;
};

agentResponse refuse(std::string_view text) {
  return agentError(Error(std::string(text)));
}

agentResponse okWithStatus(AgentHost& host) {
  return agentResponse{.Version = kAgentProtocolVersion, .OK = true, .Status = agentCurrentStatus(host)};
}

// An action that takes no server refuses one with "<action> does not take a server".
std::optional<agentResponse> refuseServer(const agentRequest& req) {
  if (req.ServerID.empty()) return std::nullopt;
  return refuse(req.Action + " does not take a server");
}

agentResponse connectOrSwitch(const agentRequest& req, std::ostream& out, AgentHost& host) {
  if (!host.standardInputIsTerminal() && !host.unattendedVPNAvailable()) {
    // The fixed text names no cause a terminal would fix; the line after it does.
    const std::string reason = host.helperUnavailableReason();
    if (reason.empty()) return refuse(kNeedsTerminal);
    return agentError(Error::joined({Error(std::string(kNeedsTerminal)), Error(reason)}));
  }
  const ControllerConnectFlow flow = [&host](const clientSession& session, std::string_view requested,
                                             std::ostream& to) { return host.connectTunnel(session, requested, to); };
  const auto operation = req.Action == kActionSwitch ? switchForController : connectForController;
  if (auto connected = operation(req.ServerID, out, host.env(), flow); !connected) return agentError(connected.error());
  return okWithStatus(host);
}

agentResponse servers(const agentRequest& req, AgentHost& host) {
  if (auto refused = refuseServer(req)) return *refused;
  auto list = accountServers(host.env());
  if (!list) return agentError(list.error());
  agentResponse resp = okWithStatus(host);
  resp.Servers.reserve(list->size());
  for (serverChoice& s : *list)
    resp.Servers.push_back({std::move(s.ID), std::move(s.Name)});
  return resp;
}

}  // namespace

std::unique_ptr<AgentHost> systemAgentHost(const Env& env) {
  return std::make_unique<SystemAgentHost>(env);
}

Result<std::string> agentSocketPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/agent.sock";
}

agentResponse agentError(const Error& err) {
  return agentResponse{.Version = kAgentProtocolVersion, .OK = false, .Error = err.text()};
}

agentStatus agentCurrentStatus(AgentHost& host) {
  const tunnelStatus tunnel = tunnelStatusNow(host.env());
  TunnelPhase phase = tunnel.Err ? TunnelPhase::kUnavailable : tunnel.Phase;
  if (phase == TunnelPhase::kDisconnected && !tunnel.ServerID.empty() && host.reconnecting())
    phase = TunnelPhase::kConnecting;
  agentStatus status{.State = std::string(protocolWord(phase)), .ServerID = tunnel.ServerID};
  if (phase == TunnelPhase::kConnected) {
    status.CanControl = true;
  } else if (!signedInSession(host.env())) {
    status.CanControl = false;
  } else {
    status.CanControl = agentCanControl(host);
  }
  return status;
}

bool agentCanControl(AgentHost& host) {
  return host.standardInputIsTerminal() || host.unattendedVPNAvailable();
}

std::optional<std::string> agentJournalLine(const agentRequest& req, const agentResponse& resp) {
  const bool known = isAgentAction(req.Action);
  if (resp.OK) {
    if (req.Action == kActionDisconnect) return std::string(protocolWord(TunnelPhase::kDisconnected));
    if (req.Action != kActionConnect && req.Action != kActionSwitch) return std::nullopt;
    const agentStatus status = resp.Status.value_or(agentStatus{});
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

agentResponse reconnectStateReply(AgentHost& host) {
  return agentResponse{.Version = kAgentProtocolVersion, .OK = true, .Reconnect = host.reconnectProgress()};
}

agentResponse processAgentRequest(const agentRequest& req, std::ostream& out, AgentHost& host) {
  if (req.Version != kAgentProtocolVersion) return refuse(kUnsupportedProtocol);
  if (!req.ServerID.empty() && !fullMatch(patterns().serverID, req.ServerID)) return refuse(kInvalidServerID);
  if (req.Action == kActionStatus) {
    if (auto refused = refuseServer(req)) return *refused;
    return okWithStatus(host);
  }
  if (req.Action == kActionConnect || req.Action == kActionSwitch) return connectOrSwitch(req, out, host);
  if (req.Action == kActionServers) return servers(req, host);
  if (req.Action == kActionReconnectState) return reconnectStateReply(host);
  if (req.Action == kActionDisconnect) {
    if (auto refused = refuseServer(req)) return *refused;
    if (auto stopped = disconnect(host.env()); !stopped) return agentError(stopped.error());
    return okWithStatus(host);
  }
  return refuse(kUnsupportedAction);
}

}  // namespace pelmar
