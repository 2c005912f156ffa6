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
std::optional<std::string> reconnectLine(const tunnelStatus& status, Clock& clock) {
  if (status.ServerID.empty() || status.Word == "connected") return std::nullopt;
  auto path = controllerSocketPath();
  if (!path) return std::nullopt;
  auto back = askReconnectState(*path, clock, kStatusControllerWait);
  if (!back || back->ServerID != status.ServerID) return std::nullopt;
  return reconnectingText(*back);
}

}  // namespace

std::string statusLine(std::string_view word, std::string_view serverID) {
  std::string line(word);
  // The status words are lower-case ASCII, so upper-casing the first byte is enough.
  if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
  line += ' ';
  line += kMiddleDot;
  line += ' ';
  line += serverID;
  return line;
}

Result<void> statusCommand(const std::vector<std::string>&, std::ostream& out) {
  Clock& clock = systemClock();
  const tunnelStatus status = tunnelStatusNow(clock);
  if (status.Err) return fail(*status.Err);
  if (status.ServerID.empty()) {
    out << "Disconnected\n";
  } else {
    out << statusLine(status.Word, status.ServerID) << '\n';
  }
  if (auto line = reconnectLine(status, clock)) out << *line << '\n';
  return {};
}

}  // namespace pelmar
