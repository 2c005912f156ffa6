#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelmar {

// The tunnel status: Word is "connected", "connecting", "disconnected" or
// "unavailable"; "unavailable" always comes with Err, the others never do.
// ServerID is the saved record's server, empty when there is no record (or
// it does not load).
struct tunnelStatus {
  std::string Word;
  std::string ServerID;
  std::optional<Error> Err;
};

// The status word for OpenVPN's reply to "state": the newest line (last)
// whose second comma-separated field is a known state word decides; nothing
// when no line does.
std::optional<std::string> statusFromStateReport(const std::vector<std::string>& lines);

// True when a failed management exchange shows that the recorded OpenVPN is
// not running: nothing listens on its port (the connect was refused), or the
// listener there belongs to a uid other than root and ours (OpenVPN binds it
// as root). Every other failure leaves the tunnel's state unknown.
bool managementShowsTunnelGone(const Error& err);

// Reads the record and asks OpenVPN for its state: "disconnected" with the
// record's server and no error when managementShowsTunnelGone. Never changes
// the record.
tunnelStatus currentTunnel(Clock& clock);

inline constexpr int kStopProbes = 20;
inline constexpr auto kStopProbeTimeout = std::chrono::milliseconds(150);
inline constexpr auto kStopProbePause = std::chrono::milliseconds(250);

// Under the tunnel lock (its wait error first), stops the recorded tunnel with
// "signal SIGTERM", waits until its management
// port refuses connections and only then removes tunnel.json. Succeeds at once
// when there is no record, and removes the record at once when the exchange
// shows the tunnel gone (managementShowsTunnelGone). Errors: the record's load error; "cannot confirm
// VPN disconnect: <cause>" when the exchange fails; "VPN did not stop within
// five seconds"; the removal error. The record is kept on every error. The
// exchange, the probes and the pauses between them run on the clock.
Result<void> disconnectTunnel(Clock& clock);

}  // namespace pelmar
