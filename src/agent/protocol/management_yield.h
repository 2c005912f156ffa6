#pragma once

// Asking the controller to let go of OpenVPN's management interface, for the
// commands that talk to it themselves (status, connect, disconnect, switch,
// sign-out, device removal, doctor): OpenVPN serves one management client at
// a time, and the controller holds one connection to follow the tunnel.

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace pelmar {

// The controller's answer is worth this much of a command's time: an older
// controller refuses the request at once, and none answers at all when none
// runs.
inline constexpr auto kYieldWait = std::chrono::milliseconds(6000);

// One "yield-management" request to the controller at path
// (dialController). On its "ok" the controller holds no management
// connection until the returned connection is closed; nothing when no
// controller of this user answers, or it refuses.
std::optional<UniqueFd> holdControllerOffManagement(const std::string& path, Clock& clock);

}  // namespace pelmar
