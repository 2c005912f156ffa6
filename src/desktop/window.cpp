#include "desktop/window.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "desktop/background.h"
#include "desktop/controller.h"
#include "desktop/pelmar_commands.h"
#include "portal/session.h"

namespace pelmar::desktop {

namespace {

// How often the window asks the controller for the tunnel's state.
constexpr guint kPollMillis = 1000;
// A status request unanswered for this long means the controller is busy
// (its answer takes milliseconds otherwise): the window says it is waiting.
constexpr guint kWaitingMillis = 500;

AgentRequest request(std::string_view action, std::string server = {}) {
  return AgentRequest{.Version = kAgentProtocolVersion, .Action = std::string(action), .ServerID = std::move(server)};
}

void setAccessibleName(GtkWidget* w, const std::string& name) {
  atk_object_set_name(gtk_widget_get_accessible(w), name.c_str());
}

// A label that assistive technology finds by what it is for.
GtkWidget* describedLabel(const char* description) {
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  atk_object_set_description(gtk_widget_get_accessible(l), description);
  return l;
}

GtkWidget* secretEntry(const char* name, const char* placeholder) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
  gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_PASSWORD);
  setAccessibleName(e, name);
  return e;
}

// Drops what an entry holds: its buffer is replaced by an empty one, and
// GTK overwrites a freed entry buffer's memory with zeros.
void forget(GtkWidget* entry) {
  GtkEntryBuffer* fresh = gtk_entry_buffer_new(nullptr, 0);
  gtk_entry_set_buffer(GTK_ENTRY(entry), fresh);
  g_object_unref(fresh);
}

template <class F>
void onClick(GtkWidget* button, F* self, void (F::*method)()) {
  struct Bound {
    F* self;
    void (F::*method)();
  };
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
        auto* b = static_cast<Bound*>(p);
        (b->self->*(b->method))();
      }),
      new Bound{self, method}, [](gpointer p, GClosure*) { delete static_cast<Bound*>(p); }, GConnectFlags{});
}

}  // namespace

// What one poll brings back from its thread.
struct DesktopWindow::Poll {
  ControllerAnswer status;
  bool signedIn = false;
  std::string username;
  WallTime expiresAt{};
  std::optional<ControllerAnswer> servers;
};

DesktopWindow::DesktopWindow(GtkApplication* app, const Env& env) : env_(env), app_(app) {
  build();
  render();
  startPoll();
  g_timeout_add(
      kPollMillis,
      [](gpointer p) -> gboolean {
        static_cast<DesktopWindow*>(p)->startPoll();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void DesktopWindow::present() {
  gtk_window_present(GTK_WINDOW(window_));
}

void DesktopWindow::build() {
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), "Pelmar VPN");
  gtk_window_set_default_size(GTK_WINDOW(window_), 440, -1);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "pelmar-desktop");
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     if (!static_cast<DesktopWindow*>(p)->keepOnClose_) return FALSE;
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  gtk_container_add(GTK_CONTAINER(window_), box);

  // The state: a coloured mark and the words.
  GtkWidget* stateRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  mark_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(mark_, 18, 18);
  gtk_widget_set_valign(mark_, GTK_ALIGN_CENTER);
  g_signal_connect(mark_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer p) -> gboolean {
                     auto* self = static_cast<DesktopWindow*>(p);
                     GdkRGBA c;
                     gdk_rgba_parse(&c, std::string(markColour(self->drawnMark_)).c_str());
                     const double size =
                         std::min(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
                     cairo_arc(cr, size / 2, size / 2, size / 2 - 1, 0, 2 * G_PI);
                     gdk_cairo_set_source_rgba(cr, &c);
                     cairo_fill(cr);
                     return FALSE;
                   }),
                   this);
  state_ = describedLabel("Tunnel state");
  PangoAttrList* big = pango_attr_list_new();
  pango_attr_list_insert(big, pango_attr_scale_new(1.3));
  pango_attr_list_insert(big, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(state_), big);
  pango_attr_list_unref(big);
  gtk_box_pack_start(GTK_BOX(stateRow), mark_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stateRow), state_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), stateRow, FALSE, FALSE, 0);

  session_ = describedLabel("Session");
  gtk_box_pack_start(GTK_BOX(box), session_, FALSE, FALSE, 0);

  message_ = describedLabel("Message");
  gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);

  start_ = gtk_button_new_with_label("Start the controller");
  onClick(start_, this, &DesktopWindow::startController);
  gtk_box_pack_start(GTK_BOX(box), start_, FALSE, FALSE, 0);

  // The sign-in form. The password and the code are never shown.
  signInBox_ = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(signInBox_), 6);
  gtk_grid_set_column_spacing(GTK_GRID(signInBox_), 10);
  username_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(username_), "user name");
  setAccessibleName(username_, "User name");
  password_ = secretEntry("Password", "password");
  code_ = secretEntry("Authenticator code", "code");
  gtk_entry_set_input_purpose(GTK_ENTRY(code_), GTK_INPUT_PURPOSE_PIN);
  const char* labels[] = {"User name", "Password", "Authenticator code"};
  GtkWidget* entries[] = {username_, password_, code_};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* l = gtk_label_new(labels[i]);
    gtk_label_set_xalign(GTK_LABEL(l), 1);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), entries[i]);
    gtk_widget_set_hexpand(entries[i], TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(entries[i]), TRUE);
    gtk_grid_attach(GTK_GRID(signInBox_), l, 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(signInBox_), entries[i], 1, i, 1, 1);
  }
  signInButton_ = gtk_button_new_with_label("Sign in");
  gtk_widget_set_can_default(signInButton_, TRUE);
  onClick(signInButton_, this, &DesktopWindow::signIn);
  gtk_grid_attach(GTK_GRID(signInBox_), signInButton_, 1, 3, 1, 1);
  gtk_box_pack_start(GTK_BOX(box), signInBox_, FALSE, FALSE, 0);

  // The account's servers, and the buttons of a signed-in user.
  serversBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), "<b>Servers</b>");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_pack_start(GTK_BOX(serversBox_), heading, FALSE, FALSE, 0);
  serverRows_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(serversBox_), serverRows_, FALSE, FALSE, 0);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  disconnect_ = gtk_button_new_with_label("Disconnect");
  onClick(disconnect_, this, &DesktopWindow::disconnect);
  signOut_ = gtk_button_new_with_label("Sign out");
  onClick(signOut_, this, &DesktopWindow::signOut);
  gtk_box_pack_start(GTK_BOX(buttons), disconnect_, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(buttons), signOut_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(serversBox_), buttons, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), serversBox_, FALSE, FALSE, 0);

  // When something is wrong: the checks of `pelmar doctor`.
  checks_ = gtk_button_new_with_label("Check this computer");
  onClick(checks_, this, &DesktopWindow::checkComputer);
  gtk_box_pack_start(GTK_BOX(box), checks_, FALSE, FALSE, 0);
  doctor_ = describedLabel("Checks");
  gtk_box_pack_start(GTK_BOX(box), doctor_, FALSE, FALSE, 0);

  gtk_widget_show_all(box);
  gtk_widget_set_no_show_all(start_, TRUE);
  gtk_widget_set_no_show_all(signInBox_, TRUE);
  gtk_widget_set_no_show_all(serversBox_, TRUE);
  gtk_widget_set_no_show_all(checks_, TRUE);
  gtk_widget_set_no_show_all(doctor_, TRUE);
  gtk_widget_set_no_show_all(message_, TRUE);
  gtk_widget_hide(message_);
  gtk_widget_hide(doctor_);
}

void DesktopWindow::startPoll() {
  if (polling_ || !seen_.busyAction.empty()) return;
  polling_ = true;
  const unsigned poll = ++polls_;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kWaitingMillis,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<std::pair<DesktopWindow*, unsigned>*>(p);
        DesktopWindow& self = *w->first;
        if (self.polling_ && self.polls_ == w->second && !self.seen_.waiting) {
          self.seen_.waiting = true;
          self.render();
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<DesktopWindow*, unsigned>(this, poll),
      [](gpointer p) { delete static_cast<std::pair<DesktopWindow*, unsigned>*>(p); });
  const std::string socket = controllerSocket(env_);
  const std::string serversFor = serversFor_;
  const bool haveServers = !seen_.servers.empty();
  inBackground<Poll>(
      [socket, serversFor, haveServers, &env = env_] {
        Poll p;
        p.status = askController(socket, request(kActionStatus), env.clock());
        if (auto s = loadSession(env)) {
          p.signedIn = true;
          p.username = s->Username;
          p.expiresAt = s->ExpiresAt;
        }
        // The list is asked for once per signed-in user.
        if (p.status.reached && p.signedIn && (!haveServers || serversFor != p.username)) {
          p.servers = askController(socket, request(kActionServers), env.clock());
        }
        return p;
      },
      [this](Poll& p) { finishPoll(p); });
}

void DesktopWindow::finishPoll(Poll& p) {
  polling_ = false;
  seen_.waiting = false;
  // An action started while the poll was out: its own reply will tell.
  if (!seen_.busyAction.empty()) return;
  const bool wasReached = seen_.controllerReached;
  seen_.controllerReached = p.status.reached && p.status.failure.empty();
  // Back from not running: what was said about starting it is over.
  if (seen_.controllerReached && !wasReached) showMessage("");
  if (seen_.controllerReached && p.status.reply.Status) seen_.status = p.status.reply.Status;
  if (!seen_.controllerReached) seen_.status.reset();
  signedIn_ = p.signedIn;
  sessionUser_ = p.username;
  gtk_label_set_text(GTK_LABEL(session_), p.signedIn ? sessionLine(p.username, p.expiresAt).c_str() : "Signed out");
  if (!p.signedIn) {
    seen_.servers.clear();
    serversFor_.clear();
  }
  if (p.servers) {
    if (p.servers->failure.empty() && p.servers->reply.OK) {
      seen_.servers = p.servers->reply.Servers;
      serversFor_ = p.username;
      if (p.servers->reply.Status) seen_.status = p.servers->reply.Status;
    } else {
      showMessage(p.servers->failure.empty() ? p.servers->reply.Error : p.servers->failure, true);
    }
  }
  render();
}

void DesktopWindow::showMessage(const std::string& text, bool trouble) {
  trouble_ = trouble && !text.empty();
  gtk_label_set_text(GTK_LABEL(message_), text.c_str());
  gtk_widget_set_visible(message_, !text.empty());
}

void DesktopWindow::render() {
  const StateView v = describeState(seen_);
  gtk_label_set_text(GTK_LABEL(state_), v.text.c_str());
  if (drawnMark_ != v.mark || gtk_widget_get_accessible(mark_) == nullptr) {
    drawnMark_ = v.mark;
    gtk_widget_queue_draw(mark_);
  }
  setAccessibleName(mark_, "State mark " + std::string(markName(v.mark)));
  gtk_widget_set_visible(start_, v.offerStart);
  gtk_widget_set_visible(checks_, v.offerChecks || v.offerStart || trouble_ || gtk_widget_get_visible(doctor_));
  gtk_widget_set_visible(signInBox_, !signedIn_ && seen_.controllerReached);
  gtk_widget_set_sensitive(signInButton_, !signingIn_);
  const bool tunnelUp = seen_.status && seen_.status->phase() && seen_.status->phase() != TunnelPhase::kDisconnected;
  gtk_widget_set_visible(serversBox_, seen_.controllerReached && (signedIn_ || tunnelUp));
  gtk_widget_set_sensitive(disconnect_, v.canAct && tunnelUp);
  gtk_widget_set_visible(signOut_, signedIn_);
  renderServers();
  if (listener_) listener_();
}

void DesktopWindow::renderServers() {
  // Rebuilt only when what a row shows has changed, so that a row under
  // the pointer is not replaced every second.
  const bool canAct = describeState(seen_).canAct;
  std::string key = canAct ? "1" : "0";
  for (const auto& s : seen_.servers)
    key += "|" + s.ID + ":" + s.Name + ":" + std::string(serverButtonLabel(seen_.status, s.ID));
  if (key == renderedServers_) return;
  renderedServers_ = key;
  GList* old = gtk_container_get_children(GTK_CONTAINER(serverRows_));
  for (GList* i = old; i != nullptr; i = i->next)
    gtk_widget_destroy(GTK_WIDGET(i->data));
  g_list_free(old);
  for (const auto& s : seen_.servers) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* name = gtk_label_new(s.Name.c_str());
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    const std::string_view label = serverButtonLabel(seen_.status, s.ID);
    GtkWidget* b = gtk_button_new_with_label(std::string(label).c_str());
    setAccessibleName(b, label == "Connected" ? "Connected to " + s.Name : std::string(label) + " to " + s.Name);
    gtk_widget_set_sensitive(b, canAct && label != "Connected");
    g_object_set_data_full(G_OBJECT(b), "server-id", g_strdup(s.ID.c_str()), g_free);
    g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* btn, gpointer p) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(btn), "server-id"));
                       static_cast<DesktopWindow*>(p)->connectTo(id);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(row), name, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), b, FALSE, FALSE, 0);
    gtk_widget_show_all(row);
    gtk_box_pack_start(GTK_BOX(serverRows_), row, FALSE, FALSE, 0);
  }
}

void DesktopWindow::connectTo(const std::string& serverID) {
  if (!seen_.busyAction.empty()) return;
  const bool up =
      seen_.status && !seen_.status->ServerID.empty() && seen_.status->phase() != TunnelPhase::kDisconnected;
  const std::string_view action = up ? kActionSwitch : kActionConnect;
  seen_.busyAction = std::string(action);
  seen_.busyServer = serverID;
  showMessage("");
  render();
  const std::string socket = controllerSocket(env_);
  inBackground<ControllerAnswer>(
      [socket, action, serverID, &env = env_] { return askController(socket, request(action, serverID), env.clock()); },
      [this](ControllerAnswer& a) {
        seen_.busyAction.clear();
        seen_.busyServer.clear();
        if (a.failure.empty() && a.reply.OK) {
          seen_.status = a.reply.Status;
        } else if (!a.reached) {
          seen_.controllerReached = false;
          showMessage(std::string(kControllerNotRunning) + ". " + std::string(kStartControllerHint), true);
        } else {
          showMessage(a.failure.empty() ? a.reply.Error : a.failure, true);
        }
        render();
      });
}

void DesktopWindow::disconnect() {
  if (!seen_.busyAction.empty()) return;
  seen_.busyAction = std::string(kActionDisconnect);
  showMessage("");
  render();
  const std::string socket = controllerSocket(env_);
  inBackground<ControllerAnswer>(
      [socket, &env = env_] { return askController(socket, request(kActionDisconnect), env.clock()); },
      [this](ControllerAnswer& a) {
        seen_.busyAction.clear();
        if (a.failure.empty() && a.reply.OK) {
          seen_.status = a.reply.Status;
        } else {
          showMessage(a.failure.empty() ? a.reply.Error : a.failure, true);
        }
        render();
      });
}

void DesktopWindow::signIn() {
  if (signingIn_) return;
  // Read in place from the entries' buffers and copied only into the
  // document; the form is emptied at once, whatever comes of the sign-in.
  auto document = signInDocument({.username = gtk_entry_get_text(GTK_ENTRY(username_)),
                                  .password = gtk_entry_get_text(GTK_ENTRY(password_)),
                                  .code = gtk_entry_get_text(GTK_ENTRY(code_))});
  forget(password_);
  forget(code_);
  if (!document) {
    showMessage(document.error().text());
    render();
    return;
  }
  signingIn_ = true;
  auto held = std::make_shared<Secret>(std::move(*document));
  runPelmar(
      "Signing in…", "Sign-in failed: ",
      [held] {
        auto r = desktop::signIn(*held);
        held->clear();
        return r;
      },
      true);
}

void DesktopWindow::signOut() {
  runPelmar(
      "Signing out…", "", [] { return desktop::signOut(); }, true);
}

void DesktopWindow::startController() {
  runPelmar(
      "Starting the controller…", "", [] { return desktop::startController(); }, false);
}

void DesktopWindow::runPelmar(const char* busy, const char* failedPrefix, std::function<Result<void>()> work,
                              bool accountChanges) {
  showMessage(busy);
  render();
  const std::string prefix = failedPrefix;
  inBackground<std::optional<std::string>>(
      [work = std::move(work)]() -> std::optional<std::string> {
        auto r = work();
        if (!r) return r.error().text();
        return std::nullopt;
      },
      [this, prefix, accountChanges](std::optional<std::string>& failure) {
        signingIn_ = false;
        showMessage(failure ? prefix + *failure : "", failure.has_value());
        // The servers of the (new) account are asked for at the next poll.
        if (accountChanges) {
          seen_.servers.clear();
          serversFor_.clear();
        }
        render();
        startPoll();
      });
}

void DesktopWindow::checkComputer() {
  gtk_label_set_text(GTK_LABEL(doctor_), "Checking…");
  gtk_widget_set_visible(doctor_, TRUE);
  inBackground<std::string>(
      []() -> std::string {
        auto r = checkThisComputer();
        return r ? *r : r.error().text();
      },
      [this](std::string& lines) {
        gtk_label_set_text(GTK_LABEL(doctor_), lines.c_str());
        render();
      });
}

}  // namespace pelmar::desktop
