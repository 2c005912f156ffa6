#include "cli/status_command.h"

#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "agent/protocol/reconnect_query.h"
#include "base/json.h"
#include "cli/run.h"
#include "ops/helper_launch.h"
#include "ops/servers.h"
#include "ops/tunnel_control.h"
#include "policy/policy.h"

namespace pelmar {

namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7 in UTF-8

// An OpenVPN that takes no connection or does not answer within the
// exchange's bounds: frozen (a suspended computer, a stopped process) or
// starved. The time-out itself tells the user nothing.
constexpr std::string_view kNotAnswering =
    "OpenVPN is not answering (the computer may have just woken up, or it is very busy); try again in a minute, "
    "and if it stays so run: pelmar doctor";

Error statusError(const Error& err) {
  return err.hasErrno(ETIMEDOUT) ? Error(std::string(kNotAnswering)) : err;
}

// The controller's answer on a reconnect is worth this much of a status.
constexpr auto kStatusControllerWait = std::chrono::milliseconds(500);

// What `status --json` prints: one object, its keys always in this order;
// those without a value are left out.
struct StatusReport {
  std::int64_t Version = kStatusReportVersion;
  std::string State;
  std::string ServerID;
  std::string Name;
  std::optional<Time> Since;
  std::string Address;
  bool Reconnecting = false;
  std::string Error;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("version", self.Version);
    f("state", self.State);
    f("server_id", omitEmpty(self.ServerID));
    f("name", omitEmpty(self.Name));
    f("since", self.Since);
    f("address", omitEmpty(self.Address));
    f("reconnecting", self.Reconnecting);
    f("error", omitEmpty(self.Error));
  }
};

// The server's name as the portal lists it, when this user is signed in and
// the portal answers; empty otherwise.
std::string serverName(std::string_view serverID, const Env& env) {
  auto servers = accountServers(env);
  if (!servers) return {};
  for (const ServerChoice& s : *servers) {
    if (s.ID == serverID) return s.Name;
  }
  return {};
}

// The line after a tunnel that is not up while the controller brings it
// back; nothing without a controller, or with one that is not reconnecting
// to this server.
std::optional<std::string> reconnectLine(const TunnelStatus& status, const Env& env) {
  if (status.ServerID.empty() || status.Phase == TunnelPhase::kConnected) return std::nullopt;
  auto path = controllerSocketPath(env);
  if (!path) return std::nullopt;
  auto back = askReconnectState(*path, env.clock(), kStatusControllerWait);
  if (!back || back->ServerID != status.ServerID) return std::nullopt;
  return reconnectingText(*back);
}

}  // namespace

std::string ownReconnectLine(std::string_view reason) {
  if (reason == "ping-restart")
    return "Reconnecting\u2026 the VPN server stopped answering; OpenVPN keeps trying on its own (if this lasts, "
           "check the network, then run: pelmar doctor)";
  return "Reconnecting\u2026 OpenVPN is re-establishing the tunnel on its own";
}

std::string lineWord(TunnelPhase phase) {
  std::string word(commandLineWord(phase));
  // The command line's words are lower-case ASCII, so upper-casing the first byte is enough.
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string statusLine(TunnelPhase phase, std::string_view serverID) {
  std::string line = lineWord(phase);
  line += ' ';
  line += kMiddleDot;
  line += ' ';
  line += serverID;
  return line;
}

int statusExitStatus(TunnelPhase phase, bool reconnecting) {
  if (phase == TunnelPhase::kConnected) return 0;
  if (phase == TunnelPhase::kConnecting || (phase == TunnelPhase::kDisconnected && reconnecting)) return 2;
  if (phase == TunnelPhase::kDisconnected) return 3;
  return 1;
}

namespace {

Result<void> statusJSONCommand(std::ostream& out, const Env& env) {
  // A tunnel that an interrupted connect left is stopped first, as for the
  // plain status; what was stopped goes to standard error, so that standard
  // output stays one object.
  auto settled = settleInterruptedConnect(env);
  if (settled) {
    for (const std::string& line : lostTunnelLines(*settled))
      std::cerr << line << '\n';
  }
  const TunnelStatus status = tunnelStatusNow(env);
  StatusReport report;
  report.State = std::string(commandLineWord(status.Phase));
  report.ServerID = status.ServerID;
  if (status.Phase == TunnelPhase::kConnected || status.Phase == TunnelPhase::kConnecting) {
    if (status.Since) report.Since = Time(std::chrono::seconds(*status.Since));
    report.Address = status.Address;
  }
  std::optional<AgentReconnect> reconnect;
  if (!status.ServerID.empty() && status.Phase != TunnelPhase::kConnected && !status.Err) {
    if (auto path = controllerSocketPath(env)) reconnect = askReconnectState(*path, env.clock(), kStatusControllerWait);
    if (reconnect && (reconnect->ServerID != status.ServerID || !reconnect->Stopped.empty())) reconnect.reset();
  }
  report.Reconnecting = reconnect.has_value();
  if (!status.ServerID.empty()) report.Name = reconnect ? reconnect->Name : serverName(status.ServerID, env);
  if (status.Err) report.Error = statusError(*status.Err).text();
  out << encodeJson(report) << '\n';
  if (status.Err) return fail(statusError(*status.Err));
  if (!settled) return fail(settled.error());
  const int exitStatus = statusExitStatus(status.Phase, report.Reconnecting);
  requestExitStatus(exitStatus);
  return {};
}

}  // namespace

Result<void> statusCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env) {
  if (args.size() == 2) {
    if (args[1] == "--json") return statusJSONCommand(out, env);
    out << kUsageLine << '\n';
    return {};
  }
  // A tunnel that an interrupted connect left is stopped, and said so, first;
  // when it cannot be, the status is shown and then why.
  auto settled = settleInterruptedConnect(env);
  if (settled) {
    for (const std::string& line : lostTunnelLines(*settled))
      out << line << '\n';
  }
  const TunnelStatus status = tunnelStatusNow(env);
  if (status.Err) return fail(statusError(*status.Err));
  if (status.ServerID.empty()) {
    out << lineWord(TunnelPhase::kDisconnected) << '\n';
  } else {
    out << statusLine(status.Phase, status.ServerID) << '\n';
  }
  if (auto line = reconnectLine(status, env)) {
    out << *line << '\n';
  } else if (status.Phase == TunnelPhase::kConnecting && !status.ServerID.empty()) {
    // The record is written once the tunnel was up: OpenVPN itself is
    // bringing it back.
    out << ownReconnectLine(status.Reason) << '\n';
  }
  if (status.Phase != TunnelPhase::kConnected && policyLocksDown()) out << kTrafficBlockedText << '\n';
  if (!settled) return fail(settled.error());
  return {};
}

Result<void> captivePortalCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  auto opened = askHelperAboutLockdown(kLockdownCaptivePortal, env.runner());
  if (!opened) return fail(opened.error());
  out << "DNS and web traffic may leave outside the VPN for " << opened->Minutes
      << " minutes, so that this network's sign-in page can be reached.\n";
  return {};
}

}  // namespace pelmar
