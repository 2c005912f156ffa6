/*
 * Stops the tunnel and prints the lines that stopping it returned, then the disconnected word; a
 * failed stop prints nothing and returns its error.
 */
#include "cli/disconnect_command.h"

#include "cli/status_command.h"
#include "ops/tunnel_control.h"

namespace pelmar {

Result<void> disconnectCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  auto stopped = disconnect(env);
  if (!stopped) return fail(stopped.error());
  for (const std::string& line : *stopped)
    out << line << '\n';
  out << lineWord(TunnelPhase::kDisconnected) << '\n';
  return {};
}

}  // namespace pelmar
