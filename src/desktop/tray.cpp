#include "desktop/tray.h"

#include <string_view>
#include <utility>

#include "desktop/state_view.h"

namespace pelmar::desktop {

namespace {

// The icon of each state mark, from the package's icon set.
const char* iconFor(Mark mark) {
  switch (mark) {
    case Mark::kGreen:
      return "pelmar-desktop-connected-symbolic";
    case Mark::kAmber:
      return "pelmar-desktop-connecting-symbolic";
    case Mark::kRed:
      return "pelmar-desktop-error-symbolic";
    case Mark::kGrey:
      break;
  }
  return "pelmar-desktop-disconnected-symbolic";
}

template <class F>
GtkWidget* item(GtkWidget* menu, const std::string& label, bool sensitive, F&& onActivate) {
  GtkWidget* it = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(it, sensitive);
  using Fn = std::decay_t<F>;
  g_signal_connect_data(
      it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<Fn*>(p))(); }),
      new Fn(std::forward<F>(onActivate)), [](gpointer p, GClosure*) { delete static_cast<Fn*>(p); }, GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  return it;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

StatusIcon::StatusIcon(GtkApplication* app, DesktopWindow& window) : app_(app), window_(window) {
  indicator_ = app_indicator_new("pelmar-desktop", iconFor(Mark::kGrey), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_title(indicator_, "Pelmar VPN");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                     static_cast<StatusIcon*>(p)->setHost(connected != FALSE);
                   }),
                   this);
  update();
}

StatusIcon::~StatusIcon() {
  if (held_) g_application_release(G_APPLICATION(app_));
  g_object_unref(indicator_);
}

// With a status area the program stays when its window is closed (the icon
// opens it again); without one, closing the window ends it.
void StatusIcon::setHost(bool present) {
  if (present == held_) return;
  held_ = present;
  window_.keepOnClose(present);
  if (present) {
    g_application_hold(G_APPLICATION(app_));
  } else {
    g_application_release(G_APPLICATION(app_));
  }
}

void StatusIcon::update() {
  const Observation& seen = window_.seen();
  const StateView v = describeState(seen);
  // The menu is rebuilt only when something in it changes: each rebuild is
  // a layout update over D-Bus for the status area.
  std::string key = v.text + (v.canAct ? "|1" : "|0") + (window_.signedIn() ? "|in" : "|out");
  for (const auto& s : seen.servers)
    key += "|" + s.ID + ":" + std::string(serverButtonLabel(seen.status, s.ID));
  if (key == shown_) return;
  shown_ = key;

  app_indicator_set_icon_full(indicator_, iconFor(v.mark), v.text.c_str());
  GtkWidget* menu = gtk_menu_new();
  item(menu, v.text, false, [] {});
  separator(menu);
  for (const auto& s : seen.servers) {
    const std::string_view label = serverButtonLabel(seen.status, s.ID);
    const std::string text = label == "Connected" ? "Connected to " + s.Name : std::string(label) + " to " + s.Name;
    item(menu, text, v.canAct && label != "Connected", [this, id = s.ID] { window_.connectTo(id); });
  }
  const bool up = seen.status && seen.status->phase() != TunnelPhase::kDisconnected;
  item(menu, "Disconnect", v.canAct && up, [this] { window_.disconnect(); });
  separator(menu);
  item(menu, "Open Pelmar VPN", true, [this] { window_.present(); });
  item(menu, "Quit", true, [this] { g_application_quit(G_APPLICATION(app_)); });
  gtk_widget_show_all(menu);
  // The indicator drops its reference to the old menu, which may end it;
  // one that is still alive afterwards (the weak pointer says) is destroyed.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (menu_ != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(menu_), reinterpret_cast<gpointer*>(&menu_));
    gtk_widget_destroy(menu_);
  }
  menu_ = menu;
  g_object_add_weak_pointer(G_OBJECT(menu_), reinterpret_cast<gpointer*>(&menu_));
}

}  // namespace pelmar::desktop
