#pragma once

// Lines for the desktop user: a notification through the session bus's
// notification service when there is one, and always a line on the
// controller's standard error (the user journal under systemd).

#include <string>
#include <string_view>

namespace pelmar {

// The session bus is asked for at most this long per line.
inline constexpr unsigned long long kNotifyTimeoutUsec = 2'000'000;

// The text with "&", "<" and ">" written as entities: notification services
// read a body as markup, and server names and portal texts come from outside.
std::string markupEscaped(std::string_view text);

// The bus name the desktop window (pelmar-desktop) holds while it runs.
inline constexpr std::string_view kDesktopWindowBusName = "com.pelmar.Desktop";

// Writes line to journalFd, then hands it to org.freedesktop.Notifications on
// the session bus, as text (markupEscaped); a missing bus or service is no
// error (the journal has it). While the desktop window runs (it holds
// kDesktopWindowBusName on that bus) the window tells the person itself, in
// notifications that replace one another, so the line goes to the journal
// only: one notification per event; evenWithWindow for a line the window
// does not tell.
void notifyDesktop(const std::string& line, int journalFd, bool evenWithWindow = false);

}  // namespace pelmar
