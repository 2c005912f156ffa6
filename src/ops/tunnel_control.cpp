#include "ops/tunnel_control.h"

namespace pelmar {

tunnelStatus tunnelStatusNow(const Env& env) {
  return currentTunnel(env);
}

Result<void> disconnect(const Env& env) {
  return disconnectTunnel(env);
}

}  // namespace pelmar
