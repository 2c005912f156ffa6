#include "cli/disconnect_command.h"

#include "cli/status_command.h"
#include "ops/tunnel_control.h"

namespace pelmar {

Result<void> disconnectCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  if (auto stopped = disconnect(env); !stopped) return stopped;
  out << lineWord(TunnelPhase::kDisconnected) << '\n';
  return {};
}

}  // namespace pelmar
