#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

inline constexpr auto kManagementConnectTimeout = std::chrono::seconds(1);
// One deadline for the write and every read, set right after connecting.
inline constexpr auto kManagementDeadline = std::chrono::seconds(3);
// A hostile peer gets at most this much of our memory.
inline constexpr size_t kManagementReadCap = 65536;

// One exchange with the OpenVPN management interface on 127.0.0.1:state.Port:
// the password and the command go out in one write (no waiting for the
// prompt), then the reply is read line by line until "END" (or, for "signal
// SIGTERM" and "signal SIGUSR1" only, a line beginning "SUCCESS:"). Returns every line read, the
// ending one included, with "\n" and one "\r" before it removed.
//
// Before the first byte goes out, the listener on the port must belong to
// root or to this process's real user (checkManagementListener).
//
// Errors: the connect error unchanged; the listener-owner error; the write error unchanged; "VPN control authentication
// failed" for a line containing "password is incorrect" or beginning
// "ERROR:"; the read error (time-out, reset) unchanged; "VPN control
// connection ended early" when the peer closes or 64 KiB pass without an end.
// Both bounds are deadlines of the clock.
Result<std::vector<std::string>> managementCommand(const TunnelState& state, std::string_view command, Clock& clock);

}  // namespace pelmar
