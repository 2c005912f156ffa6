#include "cli/disconnect_command.h"

#include "cli/status_command.h"
#include "ops/tunnel_control.h"

namespace pelmar {

Result<void> disconnectCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  auto settled = settleInterruptedConnect(env);
  if (!settled) return fail(settled.error());
  for (const std::string& line : *settled)
    out << line << '\n';
  if (auto stopped = disconnect(env); !stopped) return stopped;
  out << lineWord(TunnelPhase::kDisconnected) << '\n';
  return {};
}

}  // namespace pelmar
