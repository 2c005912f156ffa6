#include "ops/tunnel_control.h"

namespace pelmar {

TunnelStatus tunnelStatusNow(const Env& env) {
  return currentTunnel(env);
}

Result<void> disconnect(const Env& env) {
  return disconnectTunnel(env);
}

Result<std::string> controllerSocketPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/agent.sock";
}

}  // namespace pelmar
