#include "cli/status_command.h"

#include <chrono>
#include <optional>
#include <string>

#include "agent/protocol/reconnect_query.h"
#include "ops/tunnel_control.h"

namespace pelmar {

namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7 in UTF-8

// The controller's answer on a reconnect is worth this much of a status.
constexpr auto kStatusControllerWait = std::chrono::milliseconds(500);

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

Result<void> statusCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  // A tunnel that an interrupted connect left is stopped, and said so, first;
  // when it cannot be, the status is shown and then why.
  auto settled = settleInterruptedConnect(env);
  if (settled) {
    for (const std::string& line : *settled)
      out << line << '\n';
  }
  const TunnelStatus status = tunnelStatusNow(env);
  if (status.Err) return fail(*status.Err);
  if (status.ServerID.empty()) {
    out << lineWord(TunnelPhase::kDisconnected) << '\n';
  } else {
    out << statusLine(status.Phase, status.ServerID) << '\n';
  }
  if (auto line = reconnectLine(status, env)) out << *line << '\n';
  if (!settled) return fail(settled.error());
  return {};
}

}  // namespace pelmar
