/*
 * Fetches the controller's reconnect record over a connection used for a single exchange, and
 * turns such a record into a line for the user.
 */
#include "agent/protocol/reconnect_query.h"

#include "agent/protocol/dial.h"
#include "base/text.h"

namespace pelmar {

std::optional<AgentReconnect> askReconnectState(const std::string& path, Clock& clock,
                                                std::chrono::milliseconds within) {
  auto conn = dialController(path, clock);
  if (!conn) return std::nullopt;
  const Deadline deadline = clock.deadlineAfter(within);
  AgentResponse resp;
  if (!writeAgentMessage(conn->get(),
                         AgentRequest{.Version = kAgentProtocolVersion, .Action = std::string(kActionReconnectState)},
                         deadline, "controller") ||
      !readAgentMessage(conn->get(), resp, deadline, "controller") || !resp.OK)
    return std::nullopt;
  // An ok reply without this record means no reconnect is under way, so the caller can't tell that
  // from a failed exchange.
  return resp.Reconnect;
}

std::string reconnectingText(const AgentReconnect& reconnect) {
  if (!reconnect.Stopped.empty())
    return "The controller could not reconnect to " + printable(reconnect.Name) + ": " + printable(reconnect.Stopped);
  // Try 3 with NextIn 5 ends in "(try 3, next in 5 s)"; with NextIn 0 it ends in "(try 3, now)".
  return "The controller is reconnecting to " + printable(reconnect.Name) + " (try " + std::to_string(reconnect.Try) +
         (reconnect.NextIn > 0 ? ", next in " + std::to_string(reconnect.NextIn) + " s)" : ", now)");
}

}  // namespace pelmar
