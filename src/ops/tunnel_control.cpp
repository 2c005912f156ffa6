#include "ops/tunnel_control.h"

#include "store/config_dir.h"

namespace pelmar {

tunnelStatus tunnelStatusNow(Clock& clock) {
  return currentTunnel(clock);
}

Result<void> disconnect(Clock& clock) {
  return disconnectTunnel(clock);
}

Result<std::string> controllerSocketPath() {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/agent.sock";
}

}  // namespace pelmar
