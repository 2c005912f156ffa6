#pragma once

// The person's own choice to have the window start when they sign in to the
// desktop: an XDG autostart entry in their configuration directory, beside
// the administrator's system-wide entry of the same name, which it overrides.

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace pelmar::desktop {

// The administrator's entry, installed with `Hidden=true` (off).
inline constexpr std::string_view kSystemAutostart = "/etc/xdg/autostart/pelmar-desktop.desktop";

// Whether an entry's text turns the start off: `Hidden=true` or
// `X-GNOME-Autostart-enabled=false` in its [Desktop Entry] group.
bool entryTurnsOff(std::string_view text);

// <user config dir>/autostart/pelmar-desktop.desktop.
Result<std::string> userAutostartPath(const Env& env);

// Whether the window starts at sign-in for this user: as their own entry
// says where they have one, else as the system-wide entry says (off when
// there is none).
bool startsAtSignIn(const Env& env, std::string_view systemEntry = kSystemAutostart);

// Writes the user's own entry, on or off, replacing the old one at once
// (a temporary file renamed over it); on failure the old entry stays.
// Fails with "cannot save the start at sign-in: <cause>".
Result<void> setStartAtSignIn(const Env& env, bool on);

}  // namespace pelmar::desktop
