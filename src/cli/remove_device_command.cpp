#include "cli/remove_device_command.h"

#include "ops/device_removal.h"

namespace pelmar {

Result<void> removeDeviceCommand(const std::vector<std::string>& args, std::ostream& out) {
  return removeDevice(args[1], out, systemClock());
}

}  // namespace pelmar
