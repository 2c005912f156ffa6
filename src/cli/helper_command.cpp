#include "cli/helper_command.h"

#include <unistd.h>

#include "helper/helper_entry.h"
#include "helper/hygiene.h"

namespace pelmar {

Result<void> vpnHelperConnectCommand(const std::vector<std::string>&, std::ostream& out) {
  // First, before any library reads its configuration from the environment.
  hardenHelperProcess();
  return runLinuxVPNHelper(STDIN_FILENO, out);
}

}  // namespace pelmar
