#pragma once

// The status icon, where the desktop has a status area (a
// StatusNotifierWatcher on the session bus): its icon and status follow the
// window's view (passive when idle, active with a tunnel up, asking for
// attention on a failure) and its menu repeats the window's state, servers,
// Connect / Switch, Disconnect, Sign in, and opens the window or quits.
// Without a status area the window works alone and nothing is said about it.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "desktop/window.h"

namespace pelmar::desktop {

class StatusIcon {
 public:
  StatusIcon(GtkApplication* app, DesktopWindow& window);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Rebuilds the menu and the icon from what the window shows.
  void update();
  // Whether a status area shows the icon.
  bool hosted() const { return held_; }

 private:
  void setHost(bool present);

  GtkApplication* app_;
  DesktopWindow& window_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string shown_;
  bool held_ = false;
};

}  // namespace pelmar::desktop
