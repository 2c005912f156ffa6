#pragma once

// The controller protocol: the records that travel over the controller's
// socket and the framing that carries them. The browser bridge speaks the
// same protocol on its standard input and output, so this library needs
// nothing beyond base.
//
// Framing of one message, the same in both directions: a 4-byte unsigned
// little-endian length N (1 to 16384), then exactly N bytes of UTF-8 JSON
// holding one value. Records are written as compact JSON, keys in field
// order; reading ignores unknown keys and fails on malformed JSON, on a value
// of the wrong JSON type and on anything but white space after the value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "tunnel/phase/tunnel_phase.h"

namespace pelmar {

// The only protocol version; every reply carries it.
inline constexpr std::int64_t kAgentProtocolVersion = 1;
// The largest body a reader accepts and a writer sends.
inline constexpr size_t kMaxAgentMessage = 16384;

inline constexpr std::string_view kInvalidAgentMessageLength = "invalid agent message length";
inline constexpr std::string_view kAgentResponseTooLarge = "agent response too large";

// The protocol's words for a request's action, spelled here only (a status's
// state is spelled by protocolWord).
inline constexpr std::string_view kActionStatus = "status";
inline constexpr std::string_view kActionServers = "servers";
inline constexpr std::string_view kActionConnect = "connect";
inline constexpr std::string_view kActionSwitch = "switch";
inline constexpr std::string_view kActionDisconnect = "disconnect";
inline constexpr std::string_view kAgentActions[] = {kActionStatus, kActionServers, kActionConnect, kActionSwitch,
                                                     kActionDisconnect};

// Asked by `pelmar doctor` (never passed on by the bridge, which accepts only
// kAgentActions): whether the controller is bringing a dropped tunnel back.
// Answered ok with the status and, while it reconnects, "reconnect".
inline constexpr std::string_view kActionReconnectState = "reconnect-state";

// Asked by a `pelmar` command that talks to OpenVPN's management interface
// (never passed on by the bridge): the controller closes the management
// connection it holds, answers ok, and keeps it closed until the asking
// connection closes. OpenVPN serves one management client at a time.
inline constexpr std::string_view kActionYieldManagement = "yield-management";

// Whether the word is one of the actions, or one of the states.
bool isAgentAction(std::string_view word);
bool isAgentState(std::string_view word);

// One request: Action is one of kAgentActions; ServerID names the server to
// connect or switch to.
struct AgentRequest {
  std::int64_t Version = 0;
  std::string Action;
  std::string ServerID;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("version", self.Version);
    f("action", self.Action);
    f("server_id", omitEmpty(self.ServerID));
  }
};

// The tunnel status as the controller reports it. State is the protocol's
// word for a TunnelPhase (protocolWord); phase() reads it back, nothing for
// a word that names none. CanControl says whether a connect or switch can be
// carried out now. DeviceLabel is never filled by the controller.
// Reconnecting ("reconnecting", left out when false): the recorded tunnel was
// up and is being brought back, by OpenVPN itself or by the controller's
// watch; State is then "connecting". Address ("address", left out when
// empty): the tunnel's local address while it is connected. StoppedLost ("stopped_lost", left out
// when empty): the servers whose tunnel an interrupted connect had left and
// the controller stopped, told until the next connect, switch or disconnect.
struct AgentStatus {
  std::string State;
  bool CanControl = false;
  std::string DeviceLabel;
  std::string ServerID;
  bool Reconnecting = false;
  // The tunnel's own address while it is connected (OpenVPN's CONNECTED state).
  std::string Address;
  std::vector<std::string> StoppedLost;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("state", self.State);
    f("can_control", self.CanControl);
    f("device_label", omitEmpty(self.DeviceLabel));
    f("server_id", omitEmpty(self.ServerID));
    f("reconnecting", omitEmpty(self.Reconnecting));
    f("address", omitEmpty(self.Address));
    f("stopped_lost", omitEmpty(self.StoppedLost));
  }

  std::optional<TunnelPhase> phase() const { return phaseFromProtocolWord(State); }
};

// One server the account may use, as the protocol carries it (the portal's
// server choice: "id" and "name").
struct AgentServer {
  std::string ID;
  std::string Name;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("id", self.ID);
    f("name", self.Name);
  }
};

// A reconnect in progress: the server, its name, the number of the try that
// runs or comes next, and the seconds until it starts (0: it runs).
struct AgentReconnect {
  std::string ServerID;
  std::string Name;
  std::int64_t Try = 0;
  std::int64_t NextIn = 0;
  std::string Stopped;  // why the controller gave up; left out while it tries

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("server_id", self.ServerID);
    f("name", self.Name);
    f("try", self.Try);
    f("next_in", self.NextIn);
    f("stopped", omitEmpty(self.Stopped));
  }
};

// One reply. Status and Reconnect are left out when absent, Error and
// Servers when empty. Only a "reconnect-state" reply carries Reconnect.
struct AgentResponse {
  std::int64_t Version = 0;
  bool OK = false;
  std::string Error;
  std::optional<AgentStatus> Status;
  std::vector<AgentServer> Servers;
  std::optional<AgentReconnect> Reconnect;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("version", self.Version);
    f("ok", self.OK);
    f("error", omitEmpty(self.Error));
    f("status", self.Status);
    f("servers", omitEmpty(self.Servers));
    f("reconnect", self.Reconnect);
  }
};

namespace agentdetail {
Result<std::string> readFrame(int fd, Deadline deadline, std::string_view peer);
Result<void> writeFrame(int fd, std::string_view body, Deadline deadline, std::string_view peer);
}  // namespace agentdetail

// Reads one framed message from fd before the deadline and decodes it into
// target. A short stream or a read failure is returned as fd_io reports it
// ("read <peer>: ..."); a length of 0 or above 16384 fails with "invalid
// agent message length" before any body byte is read; a decoding failure is
// returned unchanged. Deadline::max() waits without a bound.
template <class T>
Result<void> readAgentMessage(int fd, T& target, Deadline deadline, std::string_view peer) {
  auto body = agentdetail::readFrame(fd, deadline, peer);
  if (!body) return fail(body.error());
  return decodeJson(*body, target);
}

// Encodes value and writes it to fd as one framed message, the length and
// the body as two writes. A body above 16384 bytes fails with "agent
// response too large" and nothing is written.
template <class T>
Result<void> writeAgentMessage(int fd, const T& value, Deadline deadline, std::string_view peer) {
  return agentdetail::writeFrame(fd, encodeJson(value), deadline, peer);
}

}  // namespace pelmar
