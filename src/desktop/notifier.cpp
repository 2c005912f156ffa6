/*
 * Turns changes of the window's view into desktop notifications and their buttons back into window
 * actions. The ID the service returns is kept in last_, which serves twice: the next call passes
 * it as the one to replace, and a button press counts only if it carries it. Without a session
 * bus, no notification is sent and no signal is received.
 */
#include "desktop/notifier.h"

#include <string>

#include "desktop/i18n.h"

namespace pelmar::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The desktop entry the notifications belong to (pelmar-desktop.desktop).
constexpr const char* kDesktopEntry = "pelmar-desktop";
// How long a Notify call may take before the notification is dropped.
constexpr int kNotifyTimeoutMillis = 5000;

const char* keyOf(Act a) {
  switch (a) {
    case Act::kConnect:
      return "connect";
    case Act::kDisconnect:
      return "disconnect";
    // An action without a key gets no button.
    default:
      return nullptr;
  }
}

// The body as plain text: the notification service may read markup.
std::string escaped(const std::string& text) {
  // -1 means the text ends at its null byte; the returned copy is ours to free.
  gchar* e = g_markup_escape_text(text.c_str(), -1);
  std::string out = e;
  g_free(e);
  return out;
}

}  // namespace

Notifier::Notifier(DesktopWindow& window) : window_(window) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  // The subscription holds a bare pointer to this object, so the destructor must end it before the
  // object goes.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kService, kService, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        guint32 id = 0;
        const gchar* key = nullptr;
        // "&s" borrows the string from params, so key is valid only during this callback and is
        // not freed.
        g_variant_get(params, "(u&s)", &id, &key);
        static_cast<Notifier*>(p)->invoked(id, key);
      },
      this, nullptr);
}

Notifier::~Notifier() {
  if (bus_ == nullptr) return;
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

void Notifier::invoked(std::uint32_t id, const char* key) {
  // The signal also reports buttons on other programs' notifications, so the ID must match. Zero
  // is the value of last_ before any reply has come.
  if (id == 0 || id != last_ || key == nullptr) return;
  const std::string k = key;
  if (k == "connect") {
    window_.act(Act::kConnect, server_);
  } else if (k == "disconnect") {
    window_.act(Act::kDisconnect);
  } else if (k == "default" || k == "open") {
    window_.present();
  }
}

void Notifier::changed(const WindowView& before, const WindowView& after) {
  if (bus_ == nullptr) return;
  const std::optional<Notice> notice = noticeFor(before, after);
  if (!notice) return;
  // Kept because the button is pressed later, when the notice itself is gone.
  server_ = notice->server;
  GVariantBuilder actions;
  // A flat list in which each key is followed by its label.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (Act a : notice->actions) {
    if (const char* key = keyOf(a)) {
      g_variant_builder_add(&actions, "s", key);
      const std::string label = actionLabel(a);
      // The label's underscores mark keyboard mnemonics, which a notification would show
      // literally: "_Connect" becomes "Connect".
      std::string plain;
      for (char c : label)
        if (c != '_') plain += c;
      g_variant_builder_add(&actions, "s", plain.c_str());
    }
  }
  // "default" is a click on the notification itself, while "open" is a visible button; both
  // present the window.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", _("Open"));
  g_variant_builder_add(&actions, "s", "open");
  g_variant_builder_add(&actions, "s", _("Open"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  const char* category = after.presence == Presence::kNeedsAttention ? "network.error"
                         : after.shown == Shown::kUp                 ? "network.connected"
                                                                     : "network.disconnected";
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(category));
  const std::string body = escaped(notice->body);
  // The call is asynchronous, so a slow service does not hold up the main loop. A last_ of 0 asks
  // for a new notification, and -1 leaves the display time to the service. g_variant_new consumes
  // both builders, so they need no clearing.
  g_dbus_connection_call(
      bus_, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", _("Pelmar VPN"), last_, after.icon.c_str(), _("Pelmar VPN"), body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMillis, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply == nullptr) return;  // no notification service: nothing to replace
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        static_cast<Notifier*>(p)->last_ = id;
      },
      this);
}

}  // namespace pelmar::desktop
