#pragma once

// The desktop window's one way to act on the tunnel: requests to the user's
// controller (`pelmar agent`) over its socket, in the controller protocol.

#include <chrono>
#include <string>
#include <string_view>

#include "agent/protocol/messages.h"
#include "base/env.h"

namespace pelmar::desktop {

// <user config dir>/pelmar/agent.sock, where the controller listens; empty
// when the user config directory cannot be determined.
std::string controllerSocket(const Env& env);

// How long one request may take, the write and the read together: a connect
// or switch is the controller's longest action (100 s); a disconnect waits
// for OpenVPN to stop (12 s); a status or server list may wait behind a
// reconnect the controller is making on its own, which holds its action
// lock (30 s).
std::chrono::milliseconds requestDeadline(std::string_view action);

// What one request came to.
struct ControllerAnswer {
  // False when no controller answered on the socket (not running).
  bool reached = false;
  // The controller's reply when reached and read; its Error is the
  // controller's own text.
  AgentResponse reply;
  // Set when the exchange itself failed: no controller, or the request or
  // reply could not be carried.
  std::string failure;
};

// Sends one request to the controller at socketPath and reads its reply.
ControllerAnswer askController(const std::string& socketPath, const AgentRequest& request, Clock& clock);

}  // namespace pelmar::desktop
