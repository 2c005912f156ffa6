#pragma once

// What the window and the status icon's menu show for one observation of
// the controller: the state in words, the colour of the state mark, and
// what each server's button offers. Pure: no GTK, no socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/messages.h"
#include "base/clock.h"

namespace pelmar::desktop {

// The state mark's colour; its name is what assistive technology reads.
enum class Mark { kGreen, kAmber, kGrey, kRed };
std::string_view markName(Mark mark);
// "#rrggbb" for drawing.
std::string_view markColour(Mark mark);

// The last thing the window learned, and what it is doing itself.
struct Observation {
  // Whether a controller answered on its socket.
  bool controllerReached = false;
  // The tunnel's status from the last reply that carried one.
  std::optional<AgentStatus> status;
  // The account's servers, as the controller listed them.
  std::vector<AgentServer> servers;
  // An action of this window that is under way ("connect", "switch",
  // "disconnect"), and its server.
  std::string busyAction;
  std::string busyServer;
  // A status request has gone unanswered for a while: the controller is
  // busy, for example bringing a dropped tunnel back on its own.
  bool waiting = false;
};

struct StateView {
  std::string text;
  Mark mark = Mark::kGrey;
  // The controller is not running: offer to start it.
  bool offerStart = false;
  // Something is wrong with the tunnel: offer the checks.
  bool offerChecks = false;
  // A connect, switch or disconnect can be asked for now.
  bool canAct = false;
};

inline constexpr std::string_view kControllerNotRunning = "The Pelmar controller is not running";

StateView describeState(const Observation& seen);

// A server's name from the list, or its ID when the list does not have it.
std::string serverName(const std::vector<AgentServer>& servers, std::string_view id);

// What a server's button offers: "Connect" when no tunnel is up, "Switch"
// when another server's tunnel is, and "Connected" (not clickable) for the
// server of the tunnel that is up or coming up.
std::string_view serverButtonLabel(const std::optional<AgentStatus>& status, std::string_view serverID);

// "Signed in as alice until 18:04" (local time), for a session that expires
// at expiresAt.
std::string sessionLine(std::string_view username, WallTime expiresAt);

}  // namespace pelmar::desktop
