#include "cli/disconnect_command.h"

#include "tunnel/tunnel_status.h"

namespace pelmar {

Result<void> disconnectCommand(const std::vector<std::string>&, std::ostream& out) {
  if (auto stopped = disconnectTunnel(); !stopped) return stopped;
  out << "Disconnected\n";
  return {};
}

}  // namespace pelmar
