/*
 * Sends one request over a fresh connection and hands that connection to the caller, whose holding
 * it open is what keeps the controller away.
 */
#include "agent/protocol/management_yield.h"

#include "agent/protocol/dial.h"
#include "agent/protocol/messages.h"

namespace pelmar {

std::optional<UniqueFd> holdControllerOffManagement(const std::string& path, Clock& clock) {
  auto conn = dialController(path, clock);
  if (!conn) return std::nullopt;
  // Counted from after the dial, so a call can take 750 ms plus 6000 ms.
  const Deadline deadline = clock.deadlineAfter(kYieldWait);
  AgentResponse resp;
  if (!writeAgentMessage(conn->get(),
                         AgentRequest{.Version = kAgentProtocolVersion, .Action = std::string(kActionYieldManagement)},
                         deadline, "controller") ||
      !readAgentMessage(conn->get(), resp, deadline, "controller") || !resp.OK)
    return std::nullopt;
  return std::move(*conn);
}

}  // namespace pelmar
