#include "agent/desktop_notify.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd_io.h"
#include "base/sd_bus_library.h"
#include "base/text.h"

namespace pelmar {

namespace {

void journalLine(int fd, std::string line) {
  line += '\n';
  (void)writeFully(fd, line);  // nowhere left to report a failure
}

// Whether someone holds kDesktopWindowBusName on the bus; a bus that does
// not answer counts as no.
bool windowRuns(const SdBusLibrary& sd, sd_bus* bus) {
  const std::string name(kDesktopWindowBusName);
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd.call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     &error, &reply, "s", name.c_str()) >= 0 &&
      reply != nullptr) {
    if (sd.message_read(reply, "b", &owned) < 0) owned = 0;
  }
  if (reply != nullptr) sd.message_unref(reply);
  sd.error_free(&error);
  return owned != 0;
}

}  // namespace

std::string markupEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void notifyDesktop(const std::string& line, int journalFd, bool evenWithWindow) {
  const std::string text = printable(line);
  journalLine(journalFd, text);
  const std::string body = markupEscaped(text);
  const SdBusLibrary* sd = sdBusLibrary();
  if (sd == nullptr) return;
  sd_bus* raw = nullptr;
  // The session bus of $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
  if (sd->open_user(&raw) < 0) return;
  const SdBusPtr bus(raw);
  sd->set_method_call_timeout(bus.get(), kNotifyTimeoutUsec);
  if (!evenWithWindow && windowRuns(*sd, bus.get())) return;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL: no name, no message, nothing to free
  sd_bus_message* reply = nullptr;
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  sd->call_method(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                  "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Pelmar", 0u,
                  "network-vpn", "Pelmar VPN", body.c_str(), 0, 0, -1);
  if (reply != nullptr) sd->message_unref(reply);
  sd->error_free(&error);
}

}  // namespace pelmar
