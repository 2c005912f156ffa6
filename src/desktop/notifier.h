#pragma once

// The desktop's notifications (org.freedesktop.Notifications on the session
// bus), where a desktop without a status area shows Pelmar at all: each one
// replaces the one before, names the program's desktop entry, says what
// happened in one sentence and offers what can be done next (Connect,
// Disconnect, Open), which the window then does.

#include <gio/gio.h>

#include <cstdint>

#include "desktop/window.h"

namespace pelmar::desktop {

class Notifier {
 public:
  explicit Notifier(DesktopWindow& window);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Tells the change from before to after, if it is worth a notification.
  void changed(const WindowView& before, const WindowView& after);

 private:
  void invoked(std::uint32_t id, const char* key);

  DesktopWindow& window_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  // The last notification's ID, which the next one replaces.
  std::uint32_t last_ = 0;
  std::string server_;
};

}  // namespace pelmar::desktop
