#include "desktop/tray.h"

#include <string_view>
#include <utility>

#include "desktop/i18n.h"

namespace pelmar::desktop {

namespace {

template <class F>
GtkWidget* item(GtkWidget* menu, const std::string& label, bool sensitive, F&& onActivate) {
  GtkWidget* it = gtk_menu_item_new_with_mnemonic(label.c_str());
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
  indicator_ = app_indicator_new("pelmar-desktop", "pelmar-desktop-disconnected-symbolic",
                                 APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_title(indicator_, _("Pelmar VPN"));
  app_indicator_set_attention_icon_full(indicator_, "pelmar-desktop-error-symbolic", _("Pelmar VPN needs attention"));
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

namespace {

// A menu label: the plain text, its underscores doubled so that none is
// taken for a mnemonic.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

AppIndicatorStatus statusOf(Presence p) {
  switch (p) {
    case Presence::kActive:
      return APP_INDICATOR_STATUS_ACTIVE;
    case Presence::kNeedsAttention:
      return APP_INDICATOR_STATUS_ATTENTION;
    case Presence::kPassive:
      break;
  }
  return APP_INDICATOR_STATUS_PASSIVE;
}

}  // namespace

void StatusIcon::update() {
  const WindowView& v = window_.view();
  // The menu is rebuilt only when something in it changes: each rebuild is
  // a layout update over D-Bus for the status area.
  std::string key = v.state + "|" + v.message + "|" + v.icon + (window_.signedIn() ? "|in" : "|out") +
                    (v.showSignInForm ? "|form" : "") + std::to_string(static_cast<int>(v.presence)) +
                    (v.disconnect.sensitive ? "|d" : "") + (v.cancel.visible ? "|c" : "");
  for (const auto& r : v.rows)
    key += "|" + r.id + ":" + r.accessibleName + (r.sensitive ? ":1" : ":0");
  if (key == shown_) return;
  shown_ = key;

  app_indicator_set_icon_full(indicator_, v.icon.c_str(), v.state.c_str());
  app_indicator_set_status(indicator_, statusOf(v.presence));
  GtkWidget* menu = gtk_menu_new();
  item(menu, literal(v.state), false, [] {});
  // A failure of an action from the menu is told here too, with the window hidden.
  if (!v.message.empty()) item(menu, literal(v.message), false, [] {});
  separator(menu);
  if (v.showSignInForm) item(menu, _("_Sign in…"), true, [this] { window_.showSignIn(); });
  for (const auto& r : v.rows) {
    if (!v.showServers) break;
    item(menu, literal(r.accessibleName), r.sensitive,
         [this, id = r.id, action = r.action] { window_.act(action, id); });
  }
  if (v.cancel.visible) {
    item(menu, _("_Cancel"), v.cancel.sensitive, [this] { window_.act(Act::kCancel); });
  } else {
    item(menu, _("_Disconnect"), v.disconnect.sensitive, [this] { window_.act(Act::kDisconnect); });
  }
  separator(menu);
  item(menu, _("_Open Pelmar VPN"), true, [this] { window_.present(); });
  item(menu, _("_Quit"), true, [this] { g_application_quit(G_APPLICATION(app_)); });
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
