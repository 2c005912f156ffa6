#pragma once

// The client's side of the controller's socket, for the programs that ask
// the controller (the browser bridge, the desktop window).

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// Time to make the connection to the controller.
inline constexpr std::chrono::milliseconds kControllerDial{750};

// Connects to the controller's Unix socket at path within kControllerDial and
// checks that the process at the other end runs as this user: another user's
// socket at the path fails with "dial unix PATH: controller of another user".
// A connect that fails is returned as "dial unix PATH: <reason>".
Result<UniqueFd> dialController(const std::string& path, Clock& clock);

}  // namespace pelmar
