#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

inline constexpr auto kVPNReadyDeadline = std::chrono::seconds(25);
// While no state notification comes, how often the wait asks whether OpenVPN
// still runs.
inline constexpr auto kVPNReadyPause = std::chrono::milliseconds(250);
// Between dials while OpenVPN has not bound its management port yet (it does
// so 20-55 ms after its start) or after it ended the connection.
inline constexpr auto kVPNReadyRedial = std::chrono::milliseconds(20);
inline constexpr std::string_view kVPNNotReady = "VPN did not become ready before the helper timed out";
// openvpn --daemon returns as soon as it has forked; this only bounds a hang.
inline constexpr auto kOpenVPNStartTimeout = std::chrono::seconds(10);

// The fixed 17-argument OpenVPN command line for a session directory and
// management port: exactly "PATH=/usr/bin:/bin" and "HOME=/var/empty",
// standard input and output the null device, standard error handed on.
ProcessCommand openVPNProcessSpec(const std::string& sessionDir, int port);

// Runs OpenVPN and waits for the daemon's parent to exit 0; else "privileged
// VPN start failed: <start error or exit status>".
Result<void> startOpenVPN(const std::string& sessionDir, int port, ProcessRunner& runner);

// Follows OpenVPN's state through one management connection that asks for
// its real-time notifications ("state on") and its current state ("state"),
// for 25 seconds (a deadline of the clock); a connection that cannot be had
// (not listening yet, wrong owner, refused password) or that OpenVPN ends is
// dialled again after kVPNReadyRedial. The newest line with a known word among
// those that arrive together decides; a ">STATE:" notification counts like a
// line of the "state" reply. "CONNECTED": removes profile.ovpn, auth.txt and
// control.txt from dir, in that order (a failed removal sends "signal
// SIGTERM" and fails with "cannot discard VPN runtime credentials: <cause>").
// "EXITING" or "DISCONNECTED": "VPN disconnected before it became ready". No
// decision in time: "signal SIGTERM" once and "VPN did not become ready
// before the helper timed out". stillStarting (when given) is asked whether
// to go on after every connection that decides nothing and every
// kVPNReadyPause without a line; its error ends the wait at once, with no
// signal sent (the helper's: an OpenVPN that is gone, a refused sign-in for
// instance, is "VPN disconnected before it became ready"; an abort signal).
Result<void> waitVPNReadyAndDiscardSecrets(const TunnelState& state, const std::string& dir, Clock& clock,
                                           const std::function<Result<void>()>& stillStarting = {});

}  // namespace pelmar
