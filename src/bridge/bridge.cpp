/*
 * Relays one request from an input descriptor to the controller's Unix socket and writes one reply
 * to an output descriptor. runBridge reads the request, bridgeReply checks its version and action,
 * and exchange dials, sends, receives and vets the answer. Failures on the controller's side
 * become ordinary replies with fixed texts, so runBridge returns an error only when reading the
 * request or writing the reply fails.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <cstdlib>

#include "agent/protocol/dial.h"
#include "base/text.h"

namespace pelmar {

namespace {

using namespace std::chrono_literals;

AgentResponse refusal(std::string_view text) {
  AgentResponse r;
  r.Version = kAgentProtocolVersion;
  r.Error = std::string(text);
  return r;
}

// No controller to ask: "status" still has an answer.
AgentResponse notAvailable(std::string_view action) {
  if (action != kActionStatus) return refusal(kClientNotAvailable);
  AgentResponse r;
  r.Version = kAgentProtocolVersion;
  r.OK = true;
  r.Status = AgentStatus{.State = std::string(protocolWord(TunnelPhase::kUnavailable))};
  return r;
}

// Cuts to at most max bytes without leaving a broken UTF-8 sequence at the end.
void cutLabel(std::string& label, size_t max) {
  if (label.size() <= max) return;
  label.resize(max);
  size_t lead = label.size();
  // Walks back over continuation bytes to the last lead byte. Cutting 61 E2 82 AC to 3 bytes
  // leaves lead at 2: E2 wants 3 bytes, only 2 remain, so the label shrinks to the single byte 61.
  while (lead > 0 && label.size() - lead < 4 && (static_cast<unsigned char>(label[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead == 0) return;
  const auto c = static_cast<unsigned char>(label[lead - 1]);
  const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (label.size() - (lead - 1) < want) label.resize(lead - 1);
}

AgentResponse exchange(const AgentRequest& request, const std::string& socketPath, Clock& clock) {
  if (socketPath.empty()) return notAvailable(request.Action);
  auto conn = dialController(socketPath, clock);
  if (!conn) return notAvailable(request.Action);

  // One deadline covers both the write and the read; it starts after the dial.
  const Deadline deadline = clock.deadlineAfter(actionDeadline(request.Action));
  if (!writeAgentMessage(conn->get(), request, deadline, "controller")) return refusal(kCommunicationFailed);
  AgentResponse reply;
  if (!readAgentMessage(conn->get(), reply, deadline, "controller")) return refusal(kCommunicationFailed);
  conn->reset();

  if (reply.Version != kAgentProtocolVersion) return refusal(kInvalidClientResponse);
  // The controller's own error text is not passed on; the caller sees a fixed one.
  if (!reply.OK) return refusal(kClientRejected);
  if (!reply.Status || !isAgentState(reply.Status->State)) return refusal(kInvalidClientResponse);
  std::string& label = reply.Status->DeviceLabel;
  // trimSpace returns a view into label, so a copy is made before label is overwritten.
  label = std::string(trimSpace(label));
  cutLabel(label, kMaxDeviceLabel);
  // A successful reply carries no error text of the controller's.
  reply.Error.clear();
  // Escaping can make the passed-on reply longer than the controller's; one
  // the browser could not be sent is not a valid reply.
  if (encodeJson(reply).size() > kMaxAgentMessage) return refusal(kInvalidClientResponse);
  return reply;
}

}  // namespace

std::string controllerSocketPath(const Env& env) {
  // An empty setting counts as unset. With no configuration directory either, the result is empty
  // and exchange answers without dialling.
  if (const auto& socket = env.settings().agentSocket; socket && !socket->empty()) return *socket;
  const auto& dir = env.configDir();
  if (!dir) return {};
  return *dir + "/agent.sock";
}

std::chrono::milliseconds actionDeadline(std::string_view action) {
  if (action == kActionConnect || action == kActionSwitch) return 100s;
  if (action == kActionDisconnect) return 12s;
  return 2s;
}

AgentResponse bridgeReply(const AgentRequest& request, const std::string& socketPath, Clock& clock) {
  // Checked before anything is dialled, so an unknown request never reaches the controller.
  if (request.Version != kAgentProtocolVersion || !isAgentAction(request.Action)) {
    return refusal(kUnsupportedRequest);
  }
  return exchange(request, socketPath, clock);
}

Result<void> runBridge(int in, int out, const Env& env) {
  AgentRequest request;
  if (auto r = readAgentMessage(in, request, Deadline::max(), "standard input"); !r) {
    // This case gets a short fixed text; other read errors are returned as they came.
    if (r.error().hasCode(ErrorCode::kInvalidMessageLength)) return fail("invalid message length");
    return r;
  }
  const AgentResponse reply = bridgeReply(request, controllerSocketPath(env), env.clock());
  if (auto w = writeAgentMessage(out, reply, Deadline::max(), "standard output"); !w) {
    if (w.error().hasCode(ErrorCode::kMessageTooLarge)) return fail("response too large");
    return w;
  }
  return {};
}

}  // namespace pelmar
