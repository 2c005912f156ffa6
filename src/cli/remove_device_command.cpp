#include "cli/remove_device_command.h"

#include "ops/device_removal.h"
#include "store/session.h"

namespace pelmar {

Result<void> removeDeviceCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto session = loadSession();
  if (!session) return fail(session.error());
  return removeDevice(*session, args[1], out);
}

}  // namespace pelmar
