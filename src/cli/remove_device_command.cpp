/*
 * Removes the device for the server in args[1], which the caller must supply, and confirms only
 * after success.
 */
#include "cli/remove_device_command.h"

#include "ops/device_removal.h"

namespace pelmar {

Result<void> removeDeviceCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env) {
  if (auto removed = removeDevice(args[1], env); !removed) return removed;
  out << "Removed this computer's device for " << args[1] << ".\n";
  return {};
}

}  // namespace pelmar
