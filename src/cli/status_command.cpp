#include "cli/status_command.h"

#include "ops/tunnel_control.h"

namespace pelmar {

namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7 in UTF-8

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

Result<void> statusCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  const tunnelStatus status = tunnelStatusNow(env);
  if (status.Err) return fail(*status.Err);
  if (status.ServerID.empty()) {
    out << "Disconnected\n";
  } else {
    out << statusLine(status.Word, status.ServerID) << '\n';
  }
  return {};
}

}  // namespace pelmar
