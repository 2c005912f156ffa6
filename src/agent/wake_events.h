#pragma once

// What makes the tunnel watch look at once instead of at its next tick: a
// change of the default route (the kernel's rtnetlink route groups, IPv4 and
// IPv6) and the end of a suspend (systemd-logind's PrepareForSleep(false) on
// the system bus). Either source may be missing; the ticks still run.

#include <chrono>
#include <memory>

#include "base/env.h"
#include "base/sd_bus_library.h"
#include "base/unique_fd.h"

namespace pelmar {

enum class WakeEvent { Timeout, Wake, RouteChange, TunnelChange, Stop };

class WakeEvents {
 public:
  // Opens what it can: a missing system bus or a refused netlink socket
  // leaves that source out.
  static std::unique_ptr<WakeEvents> open(const Env& env);
  ~WakeEvents();

  // Waits until stopFd becomes readable (Stop), a source fires, tunnelFd (an
  // eventfd, when not -1: what is known of the tunnel changed) becomes
  // readable (TunnelChange, drained), or timeout has passed (Timeout).
  WakeEvent wait(int stopFd, std::chrono::milliseconds timeout, int tunnelFd = -1);

 private:
  WakeEvents() = default;
  bool drainRoutes();
  bool drainBus();
  static int onSleepSignal(sd_bus_message* m, void* self, sd_bus_error* error);

  UniqueFd routes_;
  SdBusPtr bus_;
  bool woke_ = false;
};

}  // namespace pelmar
