#include "ops/tunnel_control.h"

namespace pelmar {

tunnelStatus tunnelStatusNow(Clock& clock) {
  return currentTunnel(clock);
}

Result<void> disconnect(Clock& clock) {
  return disconnectTunnel(clock);
}

}  // namespace pelmar
