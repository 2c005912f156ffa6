#include "helper/helper_command.h"

#include <unistd.h>

#include "helper/abort_signals.h"
#include "helper/helper_entry.h"
#include "helper/hygiene.h"

namespace pelmar {

Result<void> vpnHelperConnectCommand(const std::vector<std::string>&, std::ostream&, const Env&) {
  // First, before any library reads its configuration from the environment.
  hardenHelperProcess();
  installHelperSignalHandling();
  // The helper's own env, over what the hygiene left of the environment
  // (not the caller's: sudo's caller chose that).
  const Env env = Env::fromProcess();
  // The reply goes straight to the descriptor, with a deadline.
  return runPrivilegedHelper(STDIN_FILENO, STDOUT_FILENO, env);
}

}  // namespace pelmar
