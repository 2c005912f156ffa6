/*
 * Carries one request to the controller and one reply back over a connection made for that call.
 * Every outcome comes back in a ControllerAnswer, with nothing retried here. A refusal by the
 * controller leaves failure empty, so callers must look at both failure and reply.OK.
 */
#include "desktop/controller.h"

#include "agent/protocol/dial.h"

namespace pelmar::desktop {

using namespace std::chrono_literals;

std::string controllerSocket(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return {};
  return *dir + "/agent.sock";
}

std::chrono::milliseconds requestDeadline(std::string_view action) {
  if (action == kActionConnect || action == kActionSwitch) return 100s;
  if (action == kActionDisconnect) return 12s;
  return 30s;
}

ControllerAnswer askController(const std::string& socketPath, const AgentRequest& request, Clock& clock) {
  ControllerAnswer answer;
  if (socketPath.empty()) {
    answer.failure = "the user configuration directory cannot be determined";
    return answer;
  }
  auto conn = dialController(socketPath, clock);
  if (!conn) {
    answer.failure = conn.error().text();
    return answer;
  }
  answer.reached = true;
  // The clock starts after dialling, and the same deadline covers write and read: a disconnect
  // that spends 2 s writing leaves 10 s for the reply.
  const Deadline deadline = clock.deadlineAfter(requestDeadline(request.Action));
  if (auto w = writeAgentMessage(conn->get(), request, deadline, "controller"); !w) {
    answer.failure = w.error().text();
    return answer;
  }
  if (auto r = readAgentMessage(conn->get(), answer.reply, deadline, "controller"); !r) {
    answer.failure = r.error().text();
    // Drops whatever a failed read may have filled in.
    answer.reply = {};
    return answer;
  }
  // A reply with OK set must carry a Status; a refusal may omit it.
  if (answer.reply.Version != kAgentProtocolVersion || (answer.reply.OK && !answer.reply.Status) ||
      (answer.reply.Status && !isAgentState(answer.reply.Status->State))) {
    answer.failure = "the controller's reply is not one this window understands";
    answer.reply = {};
  }
  return answer;
}

}  // namespace pelmar::desktop
