#include "cli/status_command.h"

#include "ops/tunnel_control.h"

namespace pelmar {

namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7 in UTF-8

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

Result<void> statusCommand(const std::vector<std::string>&, std::ostream& out) {
  const tunnelStatus status = tunnelStatusNow(systemClock());
  if (status.Err) return fail(*status.Err);
  if (status.ServerID.empty()) {
    out << lineWord(TunnelPhase::kDisconnected) << '\n';
  } else {
    out << statusLine(status.Phase, status.ServerID) << '\n';
  }
  return {};
}

}  // namespace pelmar
