#pragma once

// The pieces of what the window shows that stand on their own: the state
// mark's colour, a server's name, the session line. Pure: no GTK, no socket.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/messages.h"
#include "base/clock.h"

namespace pelmar::desktop {

// The state mark's colour; its name is what assistive technology reads.
enum class Mark { kGreen, kAmber, kGrey, kRed };
std::string_view markName(Mark mark);
// "State mark green", in the person's language: the mark's accessible name.
std::string markLabel(Mark mark);
// "#rrggbb" for drawing.
std::string_view markColour(Mark mark);

// A server's name from the list, or its ID when the list does not have it.
std::string serverName(const std::vector<AgentServer>& servers, std::string_view id);

// The text (as translated) with each "{}" replaced by the next argument in turn.
std::string fill(std::string_view text, std::initializer_list<std::string_view> args);

// "Signed in as alice until 18:04" (local time), for a session that expires
// at expiresAt.
std::string sessionLine(std::string_view username, WallTime expiresAt);

// "Connected since 09:12" (local time).
std::string connectedSinceLine(WallTime since);

}  // namespace pelmar::desktop
