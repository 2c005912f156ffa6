#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/protocol/messages.h"
#include "base/env.h"
#include "base/error.h"

namespace pelmar {

// The fixed texts the browser sees; the controller's own error texts never
// reach it.
inline constexpr std::string_view kUnsupportedRequest = "Unsupported request";
inline constexpr std::string_view kClientNotAvailable = "Desktop client is not available";
inline constexpr std::string_view kCommunicationFailed = "Local client communication failed";
inline constexpr std::string_view kInvalidClientResponse = "Invalid local client response";
inline constexpr std::string_view kClientRejected = "Local client rejected request";

// A device label is cut to this many bytes, after trimming.
inline constexpr size_t kMaxDeviceLabel = 80;

// The controller's socket: $PELMAR_AGENT_SOCKET when set and non-empty, else
// <user config dir>/pelmar/agent.sock; empty when the user config directory
// cannot be determined (the controller then counts as not reachable).
std::string controllerSocketPath(const Env& env);

// The one deadline for writing the request and reading the reply: 100 s for
// "connect" and "switch", 12 s for "disconnect", 2 s otherwise.
std::chrono::milliseconds actionDeadline(std::string_view action);

// The reply to one decoded request: "Unsupported request" for another
// version or action word, without touching the socket; otherwise the
// controller exchange at socketPath. Every failure becomes one of the fixed
// replies, so the result is always a well-formed reply of at most 16384 bytes.
AgentResponse bridgeReply(const AgentRequest& request, const std::string& socketPath, Clock& clock);

// One whole run: reads one framed request from `in`, answers it on `out`.
// Fails (for standard error and status 1) only when the request cannot be
// read ("invalid message length", a short or broken stream, bad JSON) or the
// reply cannot be written.
Result<void> runBridge(int in, int out, const Env& env);

}  // namespace pelmar
