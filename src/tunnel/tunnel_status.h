#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "tunnel/phase/tunnel_phase.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

// The tunnel status: kUnavailable always comes with Err, the other phases
// never do. ServerID is the saved record's server, empty when there is no
// record (or it does not load).
struct TunnelStatus {
  TunnelPhase Phase = TunnelPhase::kUnavailable;
  std::string ServerID;
  std::optional<Error> Err;
  // OpenVPN itself said it is exiting (its state word EXITING decided the
  // kDisconnected): it was told to stop, not dropped.
  bool Exiting = false;
  // From the state line that decided the phase: when OpenVPN entered that
  // state (seconds since the epoch) and the tunnel's own address, when the
  // line gives them.
  std::optional<std::int64_t> Since;
  std::string Address;
  // While kConnecting: why OpenVPN re-established the tunnel on its own, the
  // description of its newest RECONNECTING line ("ping-restart" when the
  // server stopped answering, "connection-reset", ...); empty otherwise.
  std::string Reason;
};

// The description (third field) of the newest RECONNECTING line among
// OpenVPN's state lines; nothing when none is there.
std::optional<std::string> reconnectReason(const std::vector<std::string>& lines);

// The state word of one line of OpenVPN's reply to "state"
// ("<time>,<word>,<description>,..."): its second comma-separated field, when
// the line has at least three; nothing for any other line ("END", a greeting).
std::optional<std::string_view> openVPNStateWord(std::string_view line);

// The time (the first field, seconds since the epoch) and the local address
// (the fourth) of the line that decides the phase; each empty when that line
// does not give it.
struct StateLineFacts {
  std::optional<std::int64_t> Since;
  std::string Address;
};
StateLineFacts stateLineFacts(const std::vector<std::string>& lines);

// The phase for OpenVPN's reply to "state": the newest line (last) whose
// second comma-separated field is a known state word decides; nothing when
// no line does.
std::optional<TunnelPhase> phaseFromStateReport(const std::vector<std::string>& lines);
// The OpenVPN state word that decides it ("CONNECTED", "EXITING", ...).
std::optional<std::string> stateWordOfReport(const std::vector<std::string>& lines);

// True when OpenVPN's log (management "log all") says that it is sending
// its exit notification after a SIGTERM.
bool sendingExitNotification(const TunnelState& state, Clock& clock);

// Whether the VPN server hands this tunnel a session token ("auth-token" in
// a PUSH_REPLY that OpenVPN's log, management "log all", still holds);
// nothing when the log holds no PUSH_REPLY or cannot be read. Without a
// token the tunnel ends at its first renegotiation.
std::optional<bool> serverPushesToken(const TunnelState& state, Clock& clock);

// True when a failed management exchange shows that the recorded OpenVPN is
// not running: nothing listens on its port (the connect was refused), or the
// listener there belongs to a uid other than root and ours (OpenVPN binds it
// as root). Every other failure leaves the tunnel's state unknown.
bool managementShowsTunnelGone(const Error& err);

// Reads the record and asks OpenVPN for its state: kDisconnected with the
// record's server and no error when managementShowsTunnelGone. Never changes
// the record.
TunnelStatus currentTunnel(const Env& env);

inline constexpr int kStopProbes = 20;
inline constexpr auto kStopProbeTimeout = std::chrono::milliseconds(150);
inline constexpr auto kStopProbePause = std::chrono::milliseconds(250);
// A server that pushes "explicit-exit-notify N" keeps the client's OpenVPN
// running for N seconds after the signal while it tells the server it leaves;
// its state stays CONNECTED meanwhile, and its log says "SIGTERM received,
// sending exit notification to peer". Such an OpenVPN is probed this many
// more times (about ten seconds more, fifteen in all).
inline constexpr int kExitingStopProbes = 40;
inline constexpr std::string_view kStopTooSlow = "VPN did not stop within five seconds";
inline constexpr std::string_view kExitTooSlow = "VPN did not finish exiting within fifteen seconds";

// Under the tunnel lock (its wait error first), stops the recorded tunnel with
// "signal SIGTERM", notes the accepted stop (noteStopAccepted), waits until its
// management port refuses connections and only then removes tunnel.json and the
// note, and tells the journal "VPN tunnel to SERVER stopped". Succeeds at once
// when there is no record, and removes the record at once when the exchange
// shows the tunnel gone (managementShowsTunnelGone). After kStopProbes probes
// that connected, an OpenVPN that is sending its exit notification
// (sendingExitNotification) is given kExitingStopProbes more. Errors: the
// record's load error; "cannot confirm VPN disconnect: <cause>" when the
// exchange fails; kStopTooSlow when it did not stop and is not sending an exit
// notification; kExitTooSlow when it is still there after the longer wait; the
// removal error. The record is kept on every error. The exchanges, the probes
// and the pauses between them run on the clock.
Result<void> disconnectTunnel(const Env& env);

}  // namespace pelmar
