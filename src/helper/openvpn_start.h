#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

inline constexpr auto kVPNReadyDeadline = std::chrono::seconds(25);
inline constexpr auto kVPNReadyPause = std::chrono::milliseconds(250);
// openvpn --daemon returns as soon as it has forked; this only bounds a hang.
inline constexpr auto kOpenVPNStartTimeout = std::chrono::seconds(10);

// The fixed 17-argument OpenVPN command line for a session directory and
// management port: exactly "PATH=/usr/bin:/bin" and "HOME=/var/empty",
// standard input and output the null device, standard error handed on.
ProcessCommand openVPNProcessSpec(const std::string& sessionDir, int port);

// Runs OpenVPN and waits for the daemon's parent to exit 0; else "privileged
// VPN start failed: <start error or exit status>".
Result<void> startOpenVPN(const std::string& sessionDir, int port, ProcessRunner& runner);

// Asks "state" at once and then after every 250 ms pause, for 25 seconds by
// the clock; the newest line with a known word decides. "CONNECTED": removes
// profile.ovpn, auth.txt and control.txt from dir, in that order (a failed
// removal sends "signal SIGTERM" and fails with "cannot discard VPN runtime
// credentials: <cause>"). "EXITING" or "DISCONNECTED": "VPN disconnected
// before it became ready". No decision in time: "signal SIGTERM" once and
// "VPN did not become ready before the helper timed out". A failed exchange
// (not listening yet, wrong owner, refused password) is just the next try.
// After every try that decides nothing, stillStarting (when given) is asked
// whether to go on; its error ends the wait at once, with no signal sent (the
// helper's: an OpenVPN that is gone, a refused sign-in for instance, is
// "VPN disconnected before it became ready"; an abort signal).
Result<void> waitVPNReadyAndDiscardSecrets(const TunnelState& state, const std::string& dir, Clock& clock,
                                           const std::function<Result<void>()>& stillStarting = {});

}  // namespace pelmar
