#include "helper/helper_command.h"

#include <unistd.h>

#include <iostream>

#include "helper/abort_signals.h"
#include "helper/held_stderr.h"
#include "helper/helper_entry.h"
#include "helper/hygiene.h"

namespace pelmar {

Result<void> vpnHelperConnectCommand(const std::vector<std::string>&, std::ostream&, const Env&) {
  // First, before any library reads its configuration from the environment.
  hardenHelperProcess();
  installHelperSignalHandling();
  // Nothing reaches the caller's standard error while the lock is held.
  auto held = HeldStandardError::hold();
  if (!held) return fail(held.error());
  // The helper's own env, over what the hygiene left of the environment
  // (not the caller's: sudo's caller chose that).
  const Env helperEnv = Env::fromProcess();
  // The reply goes straight to the descriptor, with a deadline.
  Result<void> outcome = runPrivilegedHelper(STDIN_FILENO, STDOUT_FILENO, helperEnv);
  // The failure line goes out here, after the reasons it follows; the copy
  // the program prints on return stays in the memory file.
  if (!outcome) std::cerr << "pelmar: " << outcome.error().text() << '\n';
  (void)held->deliver(helperEnv.clock());
  return outcome;
}

}  // namespace pelmar
