/*
 * Builds the main GTK window and keeps it in step with the VPN controller. Facts gather in in_;
 * render() turns them into view_ through computeView() and copies that onto the widgets, so code
 * that changes in_ renders afterwards. A timer calls startPoll(), whose slow questions run in the
 * background and come back to finishPoll(). Actions mark in_.busy before their background work
 * starts, which holds off a second action and, for tunnel actions, polling as well. The
 * completions touch widgets and members without a lock, so they have to run on the GTK thread.
 */
#include "desktop/window.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "desktop/autostart.h"
#include "desktop/background.h"
#include "desktop/controller.h"
#include "desktop/i18n.h"
#include "desktop/pelmar_commands.h"
#include "policy/policy.h"
#include "portal/session.h"

namespace pelmar::desktop {

namespace {

// How often the window asks the controller for the tunnel's state.
constexpr guint kPollMillis = 1000;
// A status request unanswered for this long means the controller is busy
// (its answer takes milliseconds otherwise): the window says it is waiting.
constexpr guint kWaitingMillis = 500;

// Stamps the protocol version on the message. The server stays empty for requests that name none,
// such as status or disconnect.
AgentRequest request(std::string_view action, std::string server = {}) {
  return AgentRequest{.Version = kAgentProtocolVersion, .Action = std::string(action), .ServerID = std::move(server)};
}

// The accessible object belongs to the widget, so it is not released here.
void setAccessibleName(GtkWidget* w, const std::string& name) {
  atk_object_set_name(gtk_widget_get_accessible(w), name.c_str());
}

// A label that assistive technology finds by what it is for.
GtkWidget* describedLabel(const char* description) {
  // Starts empty and is filled in later. The description stays fixed while the text changes, so
  // the label can be found whatever it says at the moment.
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  atk_object_set_description(gtk_widget_get_accessible(l), description);
  return l;
}

// Typed characters are masked. The input purpose is a hint for input methods such as on-screen
// keyboards; build() changes it to a PIN for the code.
GtkWidget* secretEntry(const char* name) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_PASSWORD);
  setAccessibleName(e, name);
  return e;
}

// Drops what an entry holds: its buffer is replaced by an empty one, and
// GTK overwrites a freed entry buffer's memory with zeros.
void forget(GtkWidget* entry) {
  // The entry takes its own reference to the new buffer, so ours is dropped afterwards; keeping it
  // would leak one buffer per sign-in.
  GtkEntryBuffer* fresh = gtk_entry_buffer_new(nullptr, 0);
  gtk_entry_set_buffer(GTK_ENTRY(entry), fresh);
  g_object_unref(fresh);
}

// The handler is moved or copied to the heap because it has to live as long as the signal
// connection. GTK calls the deleter when the connection goes, normally with the button. Whatever
// the handler captures, this included, must stay valid until then.
template <class F>
void onClick(GtkWidget* button, F&& handler) {
  using Fn = std::decay_t<F>;
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) { (*static_cast<Fn*>(p))(); }),
      new Fn(std::forward<F>(handler)), [](gpointer p, GClosure*) { delete static_cast<Fn*>(p); }, GConnectFlags{});
}

// The label carries the underscore that marks the access key; the name is the same wording without
// it, for screen readers.
GtkWidget* mnemonicButton(const std::string& label, const std::string& name) {
  GtkWidget* b = gtk_button_new_with_mnemonic(label.c_str());
  setAccessibleName(b, name);
  return b;
}

// A label's text without its mnemonic marks.
std::string plain(std::string label) {
  // "C_lose the checks" becomes "Close the checks". remove() shifts the kept characters forward
  // and erase() cuts off the leftover tail.
  label.erase(std::remove(label.begin(), label.end(), '_'), label.end());
  return label;
}

}  // namespace

// What one poll brings back from its thread.
struct DesktopWindow::Poll {
  ControllerAnswer status;
  // Filled only when the controller answered and its status names a server that is not connected.
  std::optional<AgentReconnect> reconnect;
  // Filled only when the controller gave no usable answer and the tunnel could be read without it.
  std::optional<TunnelSeen> direct;
  bool signedIn = false;
  std::string username;
  WallTime expiresAt{};
  // Empty means the list was not asked for in this poll, which differs from having asked and
  // failed.
  std::optional<ControllerAnswer> servers;
};

// The widgets must exist before render(), and render() gives the window a first look before any
// answer is in. The timer and the background completions hold a plain this, so the object has to
// stay alive while the main loop can still run them.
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
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

bool DesktopWindow::visible() const {
  return window_ != nullptr && gtk_widget_get_visible(window_) != FALSE;
}

// Setting placeFocus_ makes applyFocus() move the focus even when it already sits on a usable
// control.
void DesktopWindow::showSignIn() {
  if (window_ == nullptr) return;
  present();
  placeFocus_ = true;
  applyFocus();
}

// Creates the fixed widgets once; later calls only change their text, visibility and sensitivity.
// The server rows are the exception and are remade by renderServers().
void DesktopWindow::build() {
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), _("Pelmar VPN"));
  gtk_window_set_default_size(GTK_WINDOW(window_), 440, -1);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "pelmar-desktop");
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     // FALSE lets GTK go on and destroy the window. TRUE stops that, so the window
                     // is merely hidden, keeps its widgets and can be presented again.
                     if (!static_cast<DesktopWindow*>(p)->keepOnClose_) return FALSE;
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   this);
  // Closed for good (the program is ending): what comes back from a request
  // still out finds no widgets to draw on.
  g_signal_connect(window_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<DesktopWindow*>(p)->window_ = nullptr; }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  gtk_container_add(GTK_CONTAINER(window_), box);

  // The state: a coloured mark and the words, announced when they change.
  GtkWidget* stateRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  mark_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(mark_, 18, 18);
  gtk_widget_set_valign(mark_, GTK_ALIGN_CENTER);
  // Draws from drawnMark_, which render() sets before it queues a redraw.
  g_signal_connect(mark_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer p) -> gboolean {
                     auto* self = static_cast<DesktopWindow*>(p);
                     GdkRGBA c;
                     // markColour() gives a string_view, while the parser needs a terminated
                     // string, hence the temporary copy.
                     gdk_rgba_parse(&c, std::string(markColour(self->drawnMark_)).c_str());
                     const double size =
                         std::min(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
                     // The circle fits the shorter side with one pixel to spare: at 18 by 18 the
                     // centre is at 9, 9 and the radius is 8.
                     cairo_arc(cr, size / 2, size / 2, size / 2 - 1, 0, 2 * G_PI);
                     gdk_cairo_set_source_rgba(cr, &c);
                     cairo_fill(cr);
                     return FALSE;
                   }),
                   this);
  state_ = describedLabel("Tunnel state");
  // A status bar's changes are what a screen reader reads out unasked.
  atk_object_set_role(gtk_widget_get_accessible(state_), ATK_ROLE_STATUSBAR);
  // The list takes over the attributes inserted into it, and the label takes its own reference to
  // the list, so only our reference to the list is released.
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
  connection_ = describedLabel("Connection");
  gtk_box_pack_start(GTK_BOX(box), connection_, FALSE, FALSE, 0);

  // The message, its one next step, and the technical text behind Details.
  message_ = describedLabel("Message");
  gtk_box_pack_start(GTK_BOX(box), message_, FALSE, FALSE, 0);
  nextStep_ = gtk_button_new_with_mnemonic("");
  onClick(nextStep_, [this] {
    // Recorded before the action, because the action may render at once and computeView() works
    // from in_.
    used(Control::kNextStep);
    act(view_.nextStep, in_.last.server);
  });
  gtk_widget_set_halign(nextStep_, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(box), nextStep_, FALSE, FALSE, 0);
  details_ = gtk_expander_new_with_mnemonic(_("De_tails"));
  detailsText_ = describedLabel("Details");
  // Selectable, so that the technical text can be copied.
  gtk_label_set_selectable(GTK_LABEL(detailsText_), TRUE);
  gtk_container_add(GTK_CONTAINER(details_), detailsText_);
  gtk_box_pack_start(GTK_BOX(box), details_, FALSE, FALSE, 0);

  // The sign-in form. The password and the code are never shown.
  signInBox_ = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(signInBox_), 6);
  gtk_grid_set_column_spacing(GTK_GRID(signInBox_), 10);
  username_ = gtk_entry_new();
  setAccessibleName(username_, _("User name"));
  password_ = secretEntry(_("Password"));
  code_ = secretEntry(_("Authenticator code"));
  gtk_entry_set_input_purpose(GTK_ENTRY(code_), GTK_INPUT_PURPOSE_PIN);
  // The two arrays run in parallel, and the index is also the grid row: 0 to 2 for the fields,
  // which leaves row 3 for the button.
  const char* labels[] = {_("_User name"), _("_Password"), _("_Authenticator code")};
  GtkWidget* entries[] = {username_, password_, code_};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* l = gtk_label_new_with_mnemonic(labels[i]);
    gtk_label_set_xalign(GTK_LABEL(l), 1);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), entries[i]);
    gtk_widget_set_hexpand(entries[i], TRUE);
    // Enter in a field presses the window's default button, which render() sets to the sign-in
    // button when the view asks for it.
    gtk_entry_set_activates_default(GTK_ENTRY(entries[i]), TRUE);
    // Typing updates the emptiness flags but draws nothing; the view follows at the next render().
    g_signal_connect(entries[i], "changed",
                     G_CALLBACK(+[](GtkEditable*, gpointer p) { static_cast<DesktopWindow*>(p)->readFormState(); }),
                     this);
    gtk_grid_attach(GTK_GRID(signInBox_), l, 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(signInBox_), entries[i], 1, i, 1, 1);
  }
  signInButton_ = mnemonicButton(actionLabel(Act::kSignIn), _("Sign in"));
  // GTK accepts a widget as the window's default only if it has this flag.
  gtk_widget_set_can_default(signInButton_, TRUE);
  onClick(signInButton_, [this] {
    used(Control::kSignIn);
    signIn();
  });
  gtk_grid_attach(GTK_GRID(signInBox_), signInButton_, 1, 3, 1, 1);
  gtk_box_pack_start(GTK_BOX(box), signInBox_, FALSE, FALSE, 0);

  // The account's servers, and the buttons of a signed-in user.
  serversBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), (std::string("<b>") + _("Servers") + "</b>").c_str());
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_pack_start(GTK_BOX(serversBox_), heading, FALSE, FALSE, 0);
  // The rows get a box of their own, so that renderServers() can destroy its children without
  // touching the heading or the buttons.
  serverRows_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(serversBox_), serverRows_, FALSE, FALSE, 0);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  disconnect_ = mnemonicButton(actionLabel(Act::kDisconnect), _("Disconnect"));
  onClick(disconnect_, [this] {
    used(Control::kDisconnect, view_.server);
    disconnect();
  });
  cancel_ = mnemonicButton(actionLabel(Act::kCancel), _("Cancel"));
  onClick(cancel_, [this] {
    used(Control::kCancel);
    cancel();
  });
  signOut_ = mnemonicButton(actionLabel(Act::kSignOut), _("Sign out"));
  onClick(signOut_, [this] {
    used(Control::kSignOut);
    act(Act::kSignOut);
  });
  gtk_box_pack_start(GTK_BOX(buttons), disconnect_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), cancel_, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(buttons), signOut_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(serversBox_), buttons, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), serversBox_, FALSE, FALSE, 0);

  // When something is wrong: the checks of `pelmar doctor`, in a box that
  // scrolls, can be copied from and closed.
  checks_ = mnemonicButton(actionLabel(Act::kCheck), _("Check this computer"));
  onClick(checks_, [this] { checkComputer(); });
  gtk_widget_set_halign(checks_, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(box), checks_, FALSE, FALSE, 0);
  checksBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  // The text never scrolls sideways, since the label wraps. The box grows with its content up to
  // 200 pixels and scrolls beyond that.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 200);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  checksText_ = describedLabel("Checks");
  gtk_label_set_selectable(GTK_LABEL(checksText_), TRUE);
  gtk_container_add(GTK_CONTAINER(scroll), checksText_);
  gtk_box_pack_start(GTK_BOX(checksBox_), scroll, FALSE, FALSE, 0);
  GtkWidget* closeChecks = mnemonicButton(_("C_lose the checks"), _("Close the checks"));
  gtk_widget_set_halign(closeChecks, GTK_ALIGN_START);
  // Only the box is hidden here. Whether the button that opens it stays is decided at the next
  // render().
  onClick(closeChecks, [this] { gtk_widget_hide(checksBox_); });
  gtk_box_pack_start(GTK_BOX(checksBox_), closeChecks, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), checksBox_, FALSE, FALSE, 0);

  // The person's own start at sign-in, beside the administrator's.
  GtkWidget* startRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  autostart_ = gtk_switch_new();
  GtkWidget* startLabel = gtk_label_new_with_mnemonic(_("Start Pelmar when I sign i_n"));
  gtk_label_set_mnemonic_widget(GTK_LABEL(startLabel), autostart_);
  gtk_label_set_xalign(GTK_LABEL(startLabel), 0);
  setAccessibleName(autostart_, _("Start Pelmar when I sign in"));
  // Set before the handler is connected, so that showing the saved state does not save it again.
  // The handler's ID is kept because toggleAutostart() has to block it.
  gtk_switch_set_active(GTK_SWITCH(autostart_), startsAtSignIn(env_) ? TRUE : FALSE);
  autostartHandler_ = g_signal_connect(
      autostart_, "notify::active",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) { static_cast<DesktopWindow*>(p)->toggleAutostart(); }), this);
  gtk_box_pack_start(GTK_BOX(startRow), startLabel, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(startRow), autostart_, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(box), startRow, FALSE, FALSE, 0);

  // The order matters: show_all first makes the children inside these containers visible, then the
  // containers themselves are hidden and shielded from a later show_all. When render() shows a
  // container, its contents appear with it.
  gtk_widget_show_all(box);
  for (GtkWidget* w :
       {connection_, nextStep_, details_, signInBox_, serversBox_, checks_, checksBox_, message_, cancel_}) {
    gtk_widget_set_no_show_all(w, TRUE);
    gtk_widget_hide(w);
  }
  readFormState();
}

// Runs after the switch has moved, whether by hand or through act(), so the switch already holds
// the wanted state. If saving fails it is set to the opposite, with the handler blocked; otherwise
// that change would come back here and save once more.
void DesktopWindow::toggleAutostart() {
  const bool on = gtk_switch_get_active(GTK_SWITCH(autostart_)) != FALSE;
  if (auto r = setStartAtSignIn(env_, on); !r) {
    // Back to what is saved, without asking again.
    g_signal_handler_block(autostart_, autostartHandler_);
    gtk_switch_set_active(GTK_SWITCH(autostart_), on ? FALSE : TRUE);
    g_signal_handler_unblock(autostart_, autostartHandler_);
    failed(Act::kAutostart, {}, r.error().text());
    render();
  }
}

// Looks at lengths alone, so neither the password nor the code is copied into in_.
void DesktopWindow::readFormState() {
  in_.usernameEmpty = gtk_entry_get_text_length(GTK_ENTRY(username_)) == 0;
  in_.passwordEmpty = gtk_entry_get_text_length(GTK_ENTRY(password_)) == 0;
  in_.codeEmpty = gtk_entry_get_text_length(GTK_ENTRY(code_)) == 0;
}

// Remembers the control the person used, with its server where there is one, as input for the next
// computeView().
void DesktopWindow::used(Control c, const std::string& server) {
  in_.used = c;
  in_.usedServer = server;
}

void DesktopWindow::startPoll() {
  // One poll at a time, and none during a tunnel action, when the controller may be holding its
  // lock and the action's own reply brings the state. Signing in or out and starting the
  // controller do not hold polls off.
  if (polling_ || in_.busy == Act::kConnect || in_.busy == Act::kSwitch || in_.busy == Act::kSetUpAgain ||
      in_.busy == Act::kDisconnect || in_.busy == Act::kCancel) {
    return;
  }
  polling_ = true;
  // The number tells polls apart. Say poll 7 is answered after 100 ms and an action's end starts
  // poll 8 at 300 ms: the timer of poll 7 fires at 500 ms, sees 8 and does nothing, although a
  // poll is out.
  const unsigned poll = ++polls_;
  const std::string socket = controllerSocket(env_);
  // A one-shot timer beside the poll. It acts only if this same poll is still unanswered and the
  // window does not already say it is waiting.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kWaitingMillis,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<std::pair<DesktopWindow*, unsigned>*>(p);
        DesktopWindow& self = *w->first;
        if (self.polling_ && self.polls_ == w->second && !self.in_.waiting) {
          self.in_.waiting = true;
          self.render();
          // The controller answers a reconnect's progress while it holds
          // its lock: the window tells what it is waiting for.
          const std::string path = controllerSocket(self.env_);
          // Copied out, because the pair is deleted once the timer has returned, well before the
          // answer arrives.
          const unsigned which = w->second;
          inBackground<ControllerAnswer>(
              [path, &env = self.env_] { return askController(path, request(kActionReconnectState), env.clock()); },
              [&self, which](ControllerAnswer& a) {
                // The poll has ended meanwhile, and finishPoll() has set the reconnect state
                // itself; this older answer must not replace it.
                if (!self.polling_ || self.polls_ != which) return;
                self.in_.reconnect = a.reply.Reconnect;
                self.render();
              });
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<DesktopWindow*, unsigned>(this, poll),
      [](gpointer p) { delete static_cast<std::pair<DesktopWindow*, unsigned>*>(p); });
  // Taken here on the GTK thread, so that the background work need not read members that may
  // change under it.
  const std::string serversFor = serversFor_;
  const bool haveServers = !in_.servers.empty();
  // Runs in the background because these questions can block. It fills a Poll and leaves widgets
  // and in_ alone.
  inBackground<Poll>(
      [socket, serversFor, haveServers, &env = env_] {
        Poll p;
        p.status = askController(socket, request(kActionStatus), env.clock());
        if (auto s = loadSession(env)) {
          p.signedIn = true;
          p.username = s->Username;
          p.expiresAt = s->ExpiresAt;
        }
        // An answer that carries a failure text counts as not reached; finishPoll() applies the
        // same test.
        const bool reached = p.status.reached && p.status.failure.empty();
        // A status with a server but no connection may mean the controller is trying again, so the
        // progress of that is asked for too.
        if (reached && p.status.reply.Status && p.status.reply.Status->phase() != TunnelPhase::kConnected &&
            !p.status.reply.Status->ServerID.empty()) {
          p.reconnect = askController(socket, request(kActionReconnectState), env.clock()).reply.Reconnect;
        }
        // Without a controller the tunnel is read as the command line reads it.
        if (!reached) {
          if (auto report = readTunnelDirectly()) p.direct = parseStatusReport(*report);
        }
        // The list is asked for once per signed-in user.
        if (reached && p.signedIn && (!haveServers || serversFor != p.username)) {
          // An empty list counts as having none, so it is asked for again at the next poll. So is
          // the list when the session's user is no longer the one in serversFor_.
          p.servers = askController(socket, request(kActionServers), env.clock());
        }
        return p;
      },
      [this](Poll& p) { finishPoll(p); });
}

void DesktopWindow::finishPoll(Poll& p) {
  // Cleared before the early returns below; otherwise one of them would block later polls for
  // good.
  polling_ = false;
  if (window_ == nullptr) return;
  in_.waiting = false;
  // An action started while the poll was out: its own reply will tell.
  if (in_.busy == Act::kConnect || in_.busy == Act::kSwitch || in_.busy == Act::kDisconnect ||
      in_.busy == Act::kCancel || in_.busy == Act::kSetUpAgain) {
    // The waiting mark is already cleared, but the rest of this answer is dropped: it was gathered
    // before or during the action and could show a state the action is just changing.
    return;
  }
  // Read before it is overwritten, so that the change from away to back can be seen.
  const bool wasReached = in_.controllerReached;
  in_.controllerReached = p.status.reached && p.status.failure.empty();
  // Back: what was said about the controller being away is over.
  if (in_.controllerReached && !wasReached &&
      (in_.last.trouble == Trouble::kControllerGone || in_.last.trouble == Trouble::kStartFailed)) {
    // Other failures stay on show; the controller's return does not settle them.
    in_.last = {};
  }
  // A reply without a status leaves the last known one in place. Without a controller the status
  // is dropped, since nothing confirms it any more.
  if (in_.controllerReached && p.status.reply.Status) in_.status = p.status.reply.Status;
  if (!in_.controllerReached) in_.status.reset();
  // Replaced even when empty, so that progress from an earlier poll does not linger.
  in_.reconnect = p.reconnect;
  in_.direct = p.direct;
  // A tunnel an interrupted connect had left, stopped by the controller or
  // by `pelmar status`: said until the person acts.
  const auto remember = [this](const std::vector<std::string>& servers) {
    // The same server may be reported poll after poll, so it is added only if absent: a report of
    // "a" followed by "a" and "b" leaves "a", "b". act() empties the list.
    for (const std::string& server : servers) {
      if (std::find(in_.stoppedLost.begin(), in_.stoppedLost.end(), server) == in_.stoppedLost.end())
        in_.stoppedLost.push_back(server);
    }
  };
  if (in_.controllerReached && p.status.reply.Status) remember(p.status.reply.Status->StoppedLost);
  if (p.direct) remember(p.direct->stoppedLost);
  in_.signedIn = p.signedIn;
  gtk_label_set_text(GTK_LABEL(session_), p.signedIn ? sessionLine(p.username, p.expiresAt).c_str() : _("Signed out"));
  // Dropping the name along with the list makes the next sign-in fetch the servers again, even for
  // the same user.
  if (!p.signedIn) {
    in_.servers.clear();
    serversFor_.clear();
  }
  if (p.servers) {
    // serversFor_ is set only on success, so a failed request for the list is repeated at the next
    // poll.
    if (p.servers->failure.empty() && p.servers->reply.OK) {
      in_.servers = p.servers->reply.Servers;
      serversFor_ = p.username;
      if (p.servers->reply.Status) in_.status = p.servers->reply.Status;
    } else {
      // The failure of the exchange itself comes first; without one, the text is the controller's
      // own refusal.
      const std::string text = p.servers->failure.empty() ? p.servers->reply.Error : p.servers->failure;
      // A repeated failure brings the same text at each poll. Recording it once keeps the action
      // and server of a result that already shows this text.
      if (!(in_.last.details == text)) failed(Act::kNone, {}, text);
    }
  }
  render();
}

// Replaces the last result as a whole and sorts the text into a kind of trouble. It does not draw;
// the callers do.
void DesktopWindow::failed(Act action, const std::string& server, const std::string& text) {
  in_.last = LastResult{.action = action, .trouble = troubleOf(action, text), .server = server, .details = text};
}

// Gives null for kNone and for a server that has no row now, so callers must check.
GtkWidget* DesktopWindow::widgetFor(Control c, const std::string& server) {
  switch (c) {
    case Control::kUsername:
      return username_;
    case Control::kPassword:
      return password_;
    case Control::kCode:
      return code_;
    case Control::kSignIn:
      return signInButton_;
    case Control::kServer: {
      // The map holds buttons that exist: renderServers() empties it before destroying them.
      auto it = rowButtons_.find(server);
      return it == rowButtons_.end() ? nullptr : it->second;
    }
    case Control::kDisconnect:
      return disconnect_;
    case Control::kCancel:
      return cancel_;
    case Control::kSignOut:
      return signOut_;
    case Control::kNextStep:
      return nextStep_;
    case Control::kNone:
      break;
  }
  return nullptr;
}

// Focus is placed where the model says at the start, when an action ends,
// when the form or the rows change, and when the focused control went away
// (hidden or made insensitive); otherwise it stays where the person put it,
// also while typing into the form.
void DesktopWindow::applyFocus() {
  GtkWidget* now = gtk_window_get_focus(GTK_WINDOW(window_));
  // Both tests take the parents into account, so a field inside the hidden sign-in form counts as
  // lost even though the field itself is not marked hidden.
  const bool lost = now == nullptr || !gtk_widget_is_visible(now) || !gtk_widget_is_sensitive(now);
  if (!lost && !placeFocus_) return;
  // Cleared even if the target below cannot take the focus. Should the focus still be lost by
  // then, the next render() tries again.
  placeFocus_ = false;
  GtkWidget* w = widgetFor(view_.focus, view_.focusServer);
  if (w != nullptr && gtk_widget_is_visible(w) && gtk_widget_is_sensitive(w)) gtk_widget_grab_focus(w);
}

// Safe to call from late completions, as it does nothing once the window is destroyed. The view
// before the change is kept for the listener, which is given both.
void DesktopWindow::render() {
  if (window_ == nullptr) return;
  const WindowView before = view_;
  in_.lockdown = policyLocksDown();
  view_ = computeView(in_);
  // Since when the tunnel is up, as this window saw it come up; a drop (the
  // controller reconnecting) or another server starts it anew, a slow
  // answer does not.
  if ((view_.shown != Shown::kUp && view_.shown != Shown::kWaiting) || view_.server != upServer_) {
    // While the server stays the same, going from up to waiting and back keeps the first time.
    // Going straight from server A to server B clears it here, and the block below stamps the
    // current time for B.
    in_.upSince.reset();
    upServer_.clear();
  }
  if (view_.shown == Shown::kUp && !in_.upSince) {
    in_.upSince = env_.clock().now();
    upServer_ = view_.server;
    // upSince is an input of computeView(), so the view is worked out again for the new time to
    // show in this same pass.
    view_ = computeView(in_);
  }
  const WindowView& v = view_;
  gtk_widget_set_visible(connection_, v.connectedSince.has_value());
  if (v.connectedSince) {
    std::string text = connectedSinceLine(*v.connectedSince);
    if (!v.address.empty()) text += "\n" + fill(_("Tunnel address {}"), {v.address});
    gtk_label_set_text(GTK_LABEL(connection_), text.c_str());
  }
  gtk_label_set_text(GTK_LABEL(state_), v.state.c_str());
  // Queued only when the colour differs, so that a poll without news does not redraw the mark.
  if (drawnMark_ != v.mark) {
    drawnMark_ = v.mark;
    gtk_widget_queue_draw(mark_);
  }
  setAccessibleName(mark_, markLabel(v.mark));
  gtk_label_set_text(GTK_LABEL(message_), v.message.c_str());
  gtk_widget_set_visible(message_, !v.message.empty());
  gtk_widget_set_visible(nextStep_, v.nextStep != Act::kNone);
  if (v.nextStep != Act::kNone) {
    gtk_button_set_label(GTK_BUTTON(nextStep_), v.nextStepLabel.c_str());
    // The visible label keeps its access-key mark; the spoken name must not contain the
    // underscore.
    setAccessibleName(nextStep_, plain(v.nextStepLabel));
  }
  gtk_label_set_text(GTK_LABEL(detailsText_), v.details.c_str());
  gtk_widget_set_visible(details_, !v.details.empty());
  // Folded again once there is nothing to show, so that the details of a later failure start
  // closed.
  if (v.details.empty()) gtk_expander_set_expanded(GTK_EXPANDER(details_), FALSE);
  // Stays visible while its results are open, even if the view has stopped offering the checks.
  gtk_widget_set_visible(checks_, v.offerChecks || gtk_widget_get_visible(checksBox_));
  // Compared with the old visibility, so this must come before the line that sets it. The form
  // appearing or going away moves the focus.
  if (gtk_widget_get_visible(signInBox_) != (v.showSignInForm ? TRUE : FALSE)) placeFocus_ = true;
  gtk_widget_set_visible(signInBox_, v.showSignInForm);
  gtk_widget_set_sensitive(signInButton_, v.signInSensitive);
  if (v.defaultControl == Control::kSignIn) gtk_window_set_default(GTK_WINDOW(window_), signInButton_);
  gtk_widget_set_visible(serversBox_, v.showServers);
  gtk_widget_set_visible(disconnect_, v.disconnect.visible);
  gtk_widget_set_sensitive(disconnect_, v.disconnect.sensitive);
  gtk_widget_set_visible(cancel_, v.cancel.visible);
  gtk_widget_set_sensitive(cancel_, v.cancel.sensitive);
  gtk_widget_set_visible(signOut_, v.signOut.visible);
  gtk_widget_set_sensitive(signOut_, v.signOut.sensitive);
  // Comes before applyFocus(), which may have to find the button of a row made just now.
  renderServers();
  applyFocus();
  // Called last, when the widgets already match the new view.
  if (listener_) listener_(before, view_);
}

void DesktopWindow::renderServers() {
  // Rebuilt only when what a row shows has changed, so that a row under
  // the pointer is not replaced every second.
  std::string key;
  // A sensitive row with ID "n1", name "Oslo" and label "_Connect" adds "|n1:Oslo:_Connect:1". If
  // the joined text equals the last one, the rows are left alone.
  for (const auto& r : view_.rows)
    key += "|" + r.id + ":" + r.name + ":" + r.label + (r.sensitive ? ":1" : ":0");
  if (key == renderedServers_) return;
  renderedServers_ = key;
  // Emptied before the widgets are destroyed, so that widgetFor() cannot return a button that is
  // gone.
  rowButtons_.clear();
  // The returned list is a copy, so destroying children while walking it is fine. Only the list
  // itself is freed afterwards.
  GList* old = gtk_container_get_children(GTK_CONTAINER(serverRows_));
  for (GList* i = old; i != nullptr; i = i->next)
    gtk_widget_destroy(GTK_WIDGET(i->data));
  g_list_free(old);
  for (const auto& r : view_.rows) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* name = gtk_label_new(r.name.c_str());
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    GtkWidget* b = gtk_button_new_with_mnemonic(r.label.c_str());
    setAccessibleName(b, r.accessibleName);
    gtk_widget_set_sensitive(b, r.sensitive);
    // ID and action are captured by value: a row can outlive the view it was made from, since
    // view_ is replaced at each render().
    onClick(b, [this, id = r.id, action = r.action] {
      used(Control::kServer, id);
      act(action, id);
    });
    rowButtons_[r.id] = b;
    gtk_box_pack_start(GTK_BOX(row), name, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), b, FALSE, FALSE, 0);
    gtk_widget_show_all(row);
    gtk_box_pack_start(GTK_BOX(serverRows_), row, FALSE, FALSE, 0);
  }
  // The rows are new: the focus is placed again.
  placeFocus_ = true;
}

// The common entry for actions by name, used by the status icon's menu as well as by buttons here.
// The methods it leads to check for themselves whether another action is under way.
void DesktopWindow::act(Act action, const std::string& serverID) {
  if (window_ == nullptr) return;
  // The person acts on the tunnel: what was stopped before is told no more.
  if (action == Act::kConnect || action == Act::kSwitch || action == Act::kSetUpAgain || action == Act::kDisconnect ||
      action == Act::kCancel || action == Act::kSignOut) {
    in_.stoppedLost.clear();
  }
  switch (action) {
    case Act::kConnect:
    case Act::kSwitch:
      connectTo(action, serverID);
      return;
    case Act::kSetUpAgain: {
      // The saved device is forgotten, then the server connected afresh.
      const std::string server = serverID;
      // This does the first half only. The connect follows in runPelmar()'s completion, and only
      // if the removal succeeded.
      runPelmar(
          Act::kSetUpAgain, server, [server] { return removeDevice(server); }, false);
      return;
    }
    case Act::kDisconnect:
      disconnect();
      return;
    case Act::kCancel:
      cancel();
      return;
    case Act::kSignOut:
      runPelmar(
          Act::kSignOut, {}, [] { return desktop::signOut(); }, true);
      return;
    case Act::kStartController:
      runPelmar(
          Act::kStartController, {}, [] { return desktop::startController(); }, false);
      return;
    case Act::kCheck:
      checkComputer();
      return;
    case Act::kSignIn:
    case Act::kShowSignIn:
      // Asking to sign in by name just brings up the form, because signing in needs what is typed
      // there. Only the form's button runs signIn().
      showSignIn();
      return;
    case Act::kAutostart:
      // Flipping the switch fires its signal, and toggleAutostart() then does the saving, just as
      // after a click.
      gtk_switch_set_active(GTK_SWITCH(autostart_), gtk_switch_get_active(GTK_SWITCH(autostart_)) ? FALSE : TRUE);
      return;
    case Act::kNone:
      return;
  }
}

void DesktopWindow::connectTo(Act action, const std::string& serverID) {
  if (in_.busy != Act::kNone) return;
  if (!in_.controllerReached) {
    failed(action, serverID, {});
    // Set by hand: there is no error text here from which the kind of trouble could be told.
    in_.last.trouble = Trouble::kControllerGone;
    render();
    return;
  }
  // From here startPoll() returns at once and further actions are turned away, until the
  // completion below clears it.
  in_.busy = action;
  in_.busyServer = serverID;
  in_.last = {};
  render();
  const std::string socket = controllerSocket(env_);
  const std::string_view word = action == Act::kSwitch ? kActionSwitch : kActionConnect;
  inBackground<ControllerAnswer>(
      [socket, word, serverID, &env = env_] { return askController(socket, request(word, serverID), env.clock()); },
      [this, action, serverID](ControllerAnswer& a) {
        // Read before it is reset. After a cancel the connect is expected to fail, so that failure
        // is not told; a controller that has gone away is told even then, as that branch comes
        // first.
        const bool cancelled = cancelling_;
        cancelling_ = false;
        in_.busy = Act::kNone;
        in_.busyServer.clear();
        placeFocus_ = true;
        if (a.failure.empty() && a.reply.OK) {
          in_.status = a.reply.Status;
        } else if (!a.reached) {
          in_.controllerReached = false;
          failed(action, serverID, a.failure);
          in_.last.trouble = Trouble::kControllerGone;
        } else if (!cancelled) {
          failed(action, serverID, a.failure.empty() ? a.reply.Error : a.failure);
        }
        render();
        // Asks for the state at once instead of leaving it to the next tick. It must follow the
        // clearing of busy, or startPoll() would return without asking.
        startPoll();
      });
}

void DesktopWindow::disconnect() {
  if (in_.busy != Act::kNone) return;
  if (!in_.controllerReached) {
    // Without its controller the tunnel is stopped as the controller would.
    runPelmar(
        Act::kDisconnect, view_.server, [] { return disconnectDirectly(); }, false);
    return;
  }
  // Marks the action before drawing, so that the view already knows of it and polls hold off.
  in_.busy = Act::kDisconnect;
  in_.last = {};
  render();
  const std::string socket = controllerSocket(env_);
  inBackground<ControllerAnswer>(
      [socket, &env = env_] { return askController(socket, request(kActionDisconnect), env.clock()); },
      [this](ControllerAnswer& a) {
        in_.busy = Act::kNone;
        placeFocus_ = true;
        if (a.failure.empty() && a.reply.OK) {
          in_.status = a.reply.Status;
        } else if (!a.reached) {
          // Gone since the last look: stopped directly instead.
          in_.controllerReached = false;
          render();
          // This cannot go round in circles: busy is clear again, so the call is let through, and
          // with controllerReached false it takes the direct branch above.
          disconnect();
          return;
        } else {
          failed(Act::kDisconnect, {}, a.failure.empty() ? a.reply.Error : a.failure);
        }
        render();
        startPoll();
      });
}

// A connect under way holds the controller's lock until it ends: the tunnel
// is stopped as `pelmar disconnect` stops it, and the connect's reply then
// comes back.
void DesktopWindow::cancel() {
  // A second press while the first is still being worked on does nothing.
  if (cancelling_) return;
  if (in_.busy == Act::kNone) {
    // A connect the controller runs on its own (a reconnect): stopped the same way.
    runPelmar(
        Act::kCancel, {}, [] { return disconnectDirectly(); }, false);
    return;
  }
  // Takes over the busy state of the running connect. Both marks are reset by connectTo()'s
  // completion when the connect's reply arrives, not by the completion below.
  cancelling_ = true;
  in_.busy = Act::kCancel;
  render();
  inBackground<std::optional<std::string>>(
      []() -> std::optional<std::string> {
        auto r = disconnectDirectly();
        if (!r) return r.error().text();
        return std::nullopt;
      },
      [this](std::optional<std::string>& failure) {
        // Only the message changes here. Even after a failed stop, busy is left alone, because the
        // connect may still be running.
        if (failure) failed(Act::kCancel, {}, *failure);
        render();
      });
}

void DesktopWindow::signIn() {
  // Checked before the fields are read, so that what was typed is kept when another action is
  // under way.
  if (in_.busy != Act::kNone) return;
  // Read in place from the entries' buffers and copied only into the
  // document; the secrets are emptied at once, whatever comes of it.
  auto document = signInDocument({.username = gtk_entry_get_text(GTK_ENTRY(username_)),
                                  .password = gtk_entry_get_text(GTK_ENTRY(password_)),
                                  .code = gtk_entry_get_text(GTK_ENTRY(code_))});
  // Must come after the document is made, since that reads the text straight from the buffers
  // replaced here. The user name is left in place for another try.
  forget(password_);
  forget(code_);
  // Called directly, so that the flags match the emptied fields without relying on a change signal
  // from the swapped buffers.
  readFormState();
  if (!document) {
    // No document means the fields did not make a complete form. Nothing is sent, and the view is
    // told through the last result.
    in_.last = LastResult{.action = Act::kSignIn, .trouble = Trouble::kFormIncomplete};
    placeFocus_ = true;
    render();
    return;
  }
  // std::function needs a callable that can be copied, so the document is shared with the work
  // through a pointer instead of being moved into it.
  auto held = std::make_shared<Secret>(std::move(*document));
  runPelmar(
      Act::kSignIn, {},
      [held] {
        auto r = desktop::signIn(*held);
        // Emptied as soon as the sign-in returns, whether it worked or not, and before the
        // completion gets to run.
        held->clear();
        return r;
      },
      true);
}

// The common path for work that does not ask the controller over its socket. The work runs in the
// background, so it must not touch widgets or members. accountChanges says whether the server list
// may belong to another account afterwards; the list is then dropped even if the work failed.
void DesktopWindow::runPelmar(Act action, const std::string& server, std::function<Result<void>()> work,
                              bool accountChanges) {
  if (in_.busy != Act::kNone) return;
  in_.busy = action;
  in_.busyServer = server;
  in_.last = {};
  render();
  // The result is reduced to its error text in the background; an empty optional means success.
  inBackground<std::optional<std::string>>(
      [work = std::move(work)]() -> std::optional<std::string> {
        auto r = work();
        if (!r) return r.error().text();
        return std::nullopt;
      },
      [this, action, server, accountChanges](std::optional<std::string>& failure) {
        in_.busy = Act::kNone;
        in_.busyServer.clear();
        if (failure) failed(action, server, *failure);
        // The servers of the (new) account are asked for at the next poll.
        if (accountChanges) {
          in_.servers.clear();
          serversFor_.clear();
        }
        // A refused sign-in: the focus goes back to the first empty field.
        placeFocus_ = true;
        render();
        startPoll();
        // Needs busy to be clear, or connectTo() would return at once. A poll started just above
        // may still be out; connectTo() marks busy again, and finishPoll() then ignores that
        // answer if the connect is still running.
        if (action == Act::kSetUpAgain && !failure) connectTo(Act::kConnect, server);
      });
}

// Leaves in_.busy alone, so the checks can run beside another action, for instance while a connect
// hangs.
void DesktopWindow::checkComputer() {
  gtk_label_set_text(GTK_LABEL(checksText_), _("Checking…"));
  gtk_widget_show(checksBox_);
  inBackground<std::string>(
      []() -> std::string {
        auto r = checkThisComputer();
        // The report and the error text go into the same label, so a failed check shows its reason
        // where the results would be.
        return r ? *r : r.error().text();
      },
      [this](std::string& lines) {
        // Needed here because the label is written directly; completions that only call render()
        // rely on its own test.
        if (window_ == nullptr) return;
        gtk_label_set_text(GTK_LABEL(checksText_), lines.c_str());
        render();
      });
}

}  // namespace pelmar::desktop
