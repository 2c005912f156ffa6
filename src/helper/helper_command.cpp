#include "helper/helper_command.h"

#include <unistd.h>

#include "helper/abort_signals.h"
#include "helper/helper_entry.h"
#include "helper/hygiene.h"

namespace pelmar {

Result<void> vpnHelperConnectCommand(const std::vector<std::string>&, std::ostream&) {
  // First, before any library reads its configuration from the environment.
  hardenHelperProcess();
  installHelperSignalHandling();
  // The reply goes straight to the descriptor, with a deadline.
  return runLinuxVPNHelper(STDIN_FILENO, STDOUT_FILENO, systemProcessRunner(), systemClock());
}

}  // namespace pelmar
