/*
 * Turns a snapshot of what the window knows into everything the window shows, and two such results
 * into at most one notification. The view is filled in stages that read each other's results: the
 * state line first, then the form, buttons and server rows, then one message, then presence and
 * icon, and the focus last, so the order of the stages matters. The message is a single slot: once
 * a candidate has filled it, the later ones are passed over. Two readers work at the input end,
 * sorting failure text into kinds and parsing the command line's report. Nothing is remembered
 * between calls.
 */
#include "desktop/window_model.h"

#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "desktop/i18n.h"

namespace pelmar::desktop {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

const char* iconFor(Mark mark) {
  switch (mark) {
    case Mark::kGreen:
      return "pelmar-desktop-connected-symbolic";
    case Mark::kAmber:
      return "pelmar-desktop-connecting-symbolic";
    case Mark::kRed:
      return "pelmar-desktop-error-symbolic";
    // Grey leaves the switch for the return below it, so a mark without a case of its own also
    // gets the disconnected icon.
    case Mark::kGrey:
      break;
  }
  return "pelmar-desktop-disconnected-symbolic";
}

// The state line, its mark and the server it names.
void describeTunnel(const WindowInput& in, WindowView& v) {
  auto name = [&](std::string_view id) { return serverName(in.servers, id); };
  // The window's own action wins over whatever the controller reports. With a connect to office-1
  // under way and a status that still says disconnected, tunnelUp is already true here, so
  // office-1's row reads "Connecting…" and the lockdown message stays away.
  if (in.busy == Act::kConnect || in.busy == Act::kSwitch || in.busy == Act::kSetUpAgain) {
    v.shown = Shown::kBusy;
    v.server = in.busyServer;
    v.state = fill(_("Connecting to {}…"), {name(in.busyServer)});
    v.mark = Mark::kAmber;
    v.tunnelUp = true;
    return;
  }
  // tunnelUp stays false here, so the rows go back to Connect, but they remain insensitive while
  // the action is busy.
  if (in.busy == Act::kDisconnect || in.busy == Act::kCancel) {
    v.shown = Shown::kBusy;
    if (in.status) v.server = in.status->ServerID;
    // When the controller does not answer, the tunnel read directly replaces the server ID taken
    // from the stored status.
    if (!in.controllerReached && in.direct) v.server = in.direct->serverID;
    v.state = _("Disconnecting…");
    v.mark = Mark::kAmber;
    return;
  }
  if (!in.controllerReached) {
    // The tunnel outlives its controller: it is read directly, so that it
    // is never hidden while it runs.
    if (in.direct && !in.direct->serverID.empty() && in.direct->phase != TunnelPhase::kDisconnected) {
      v.server = in.direct->serverID;
      v.tunnelUp = true;
      if (in.direct->phase == TunnelPhase::kConnected) {
        v.shown = Shown::kUp;
        v.state = fill(_("Connected to {}"), {name(v.server)});
        v.mark = Mark::kGreen;
      } else {
        v.shown = Shown::kComing;
        v.state = fill(_("Connecting to {}…"), {name(v.server)});
        v.mark = Mark::kAmber;
      }
      return;
    }
    v.shown = Shown::kNoController;
    v.state = _("The Pelmar controller is not running");
    v.mark = Mark::kRed;
    return;
  }
  // A reconnect of the controller's own holds its lock: a status request
  // waits behind it, while the reconnect's progress is answered at once.
  if (in.reconnect && in.reconnect->Stopped.empty() &&
      (in.waiting || (in.status && in.status->phase() != TunnelPhase::kConnected))) {
    // An empty Stopped means the tries go on; once it holds a reason, computeView reports the
    // reconnect as given up instead. The name that came with the reconnect is preferred to the
    // server list's, so Name "Oslo" and Try 3 give "Reconnecting to Oslo (try 3)…".
    v.shown = Shown::kReconnecting;
    v.server = in.reconnect->ServerID;
    const std::string n = in.reconnect->Name.empty() ? name(v.server) : in.reconnect->Name;
    v.state = fill(_("Reconnecting to {} (try {})…"), {n, std::to_string(in.reconnect->Try)});
    v.mark = Mark::kAmber;
    v.tunnelUp = true;
    return;
  }
  if (in.waiting) {
    v.shown = Shown::kWaiting;
    v.state = _("Waiting for the controller…");
    v.mark = Mark::kAmber;
    // The last status still names the tunnel while the controller is silent. A phase that could
    // not be read is an empty optional, which differs from kDisconnected, so it counts as a tunnel
    // that may be up.
    if (in.status && in.status->phase() != TunnelPhase::kDisconnected) {
      v.server = in.status->ServerID;
      v.tunnelUp = true;
    }
    return;
  }
  // Before the first status the mark stays grey and tunnelUp false, as WindowView starts out.
  if (!in.status) {
    v.shown = Shown::kAsking;
    v.state = _("Asking the controller…");
    return;
  }
  const AgentStatus& st = *in.status;
  const std::optional<TunnelPhase> phase = st.phase();
  v.server = st.ServerID;
  if (phase == TunnelPhase::kConnected) {
    v.shown = Shown::kUp;
    v.state = fill(_("Connected to {}"), {name(v.server)});
    v.mark = Mark::kGreen;
    v.tunnelUp = true;
  } else if (phase == TunnelPhase::kConnecting) {
    v.shown = Shown::kComing;
    v.state = v.server.empty() ? std::string(_("Connecting…")) : fill(_("Connecting to {}…"), {name(v.server)});
    v.mark = Mark::kAmber;
    v.tunnelUp = true;
  } else if (phase == TunnelPhase::kDisconnected) {
    v.shown = Shown::kDown;
    // A server ID in a disconnected status is dropped, so it gets no title and cannot look like a
    // change of state to noticeFor.
    v.server.clear();
    v.state = _("Disconnected");
  } else {
    v.shown = Shown::kUnreadable;
    v.state = v.server.empty() ? std::string(_("The tunnel's state cannot be read"))
                               : fill(_("The state of the tunnel to {} cannot be read"), {name(v.server)});
    v.mark = Mark::kRed;
    v.offerChecks = true;
    // With a server named, the unreadable tunnel is taken to be up, which keeps Disconnect usable
    // for it.
    v.tunnelUp = !v.server.empty();
  }
}

// Replaces all four message fields together, so a next step or details can't be left over from
// another message.
void setMessage(WindowView& v, std::string text, Act next = Act::kNone, std::string details = {}) {
  v.message = std::move(text);
  v.nextStep = next;
  v.nextStepLabel = next == Act::kNone ? std::string() : actionLabel(next);
  v.details = std::move(details);
}

// The message for the last action's failure.
void describeTrouble(const WindowInput& in, WindowView& v) {
  const LastResult& last = in.last;
  const std::string server = serverName(in.servers, last.server);
  switch (last.trouble) {
    // Returning without a message leaves the slot empty for the later candidates in computeView.
    case Trouble::kNone:
      return;
    case Trouble::kFormIncomplete:
      setMessage(v, _("Fill in the user name, password and authenticator code."));
      return;
    case Trouble::kSignInRefused:
      setMessage(v, _("The portal did not accept this user name, password and code. Type them again."), Act::kNone,
                 last.details);
      return;
    case Trouble::kSignInFailed:
      setMessage(v, _("Signing in did not work. Check the network connection and try again."), Act::kNone,
                 last.details);
      return;
    case Trouble::kSessionEnded:
      setMessage(v, _("Your session has ended. Sign in again to connect."), Act::kNone, last.details);
      return;
    case Trouble::kNoRight:
      return;  // said from the controller's status, below
    case Trouble::kProfileMismatch:
      setMessage(v, fill(_("This computer's set-up for {} no longer matches the portal."), {server}), Act::kSetUpAgain,
                 last.details);
      return;
    case Trouble::kControllerGone:
      setMessage(v, _("The Pelmar controller is not running."), Act::kStartController, last.details);
      return;
    case Trouble::kStartFailed:
      setMessage(v, _("The controller could not be started."), Act::kCheck, last.details);
      return;
    case Trouble::kActionFailed:
      break;
  }
  std::string text;
  // Only kActionFailed gets here, and its sentence depends on what was tried: a switch or a new
  // set-up counts as a connect, a cancel as a disconnect.
  switch (last.action) {
    case Act::kConnect:
    case Act::kSwitch:
    case Act::kSetUpAgain:
      text = fill(_("Could not connect to {}."), {server});
      break;
    case Act::kDisconnect:
    case Act::kCancel:
      text = _("Could not disconnect.");
      break;
    case Act::kSignOut:
      text = _("Could not sign out.");
      break;
    case Act::kAutostart:
      text = _("Could not change the start at sign-in.");
      break;
    default:
      text = _("That did not work.");
  }
  setMessage(v, std::move(text), Act::kCheck, last.details);
}

// Tells whether the view lets the person use a control now. It reads the form flags, rows, buttons
// and next step, so those must be filled in before it is called. A server ID without a row gives
// false.
bool offered(const WindowView& v, Control c, const std::string& server) {
  switch (c) {
    case Control::kUsername:
    case Control::kPassword:
    case Control::kCode:
      return v.showSignInForm;
    case Control::kSignIn:
      return v.showSignInForm && v.signInSensitive;
    case Control::kServer:
      for (const auto& r : v.rows)
        if (r.id == server) return v.showServers && r.sensitive;
      return false;
    case Control::kDisconnect:
      return v.disconnect.visible && v.disconnect.sensitive;
    case Control::kCancel:
      return v.cancel.visible && v.cancel.sensitive;
    case Control::kSignOut:
      return v.signOut.visible && v.signOut.sensitive;
    case Control::kNextStep:
      return v.nextStep != Act::kNone;
    case Control::kNone:
      break;
  }
  return false;
}

// With the sign-in form shown, the focus goes to the first empty field: a filled user name and an
// empty password give kPassword. Otherwise the control used last keeps the focus while it is
// offered, and the fixed order below takes over when it is not.
void chooseFocus(const WindowInput& in, WindowView& v) {
  if (v.showSignInForm) {
    v.defaultControl = Control::kSignIn;
    if (in.usernameEmpty) {
      v.focus = Control::kUsername;
    } else if (in.passwordEmpty) {
      v.focus = Control::kPassword;
    } else if (in.codeEmpty) {
      v.focus = Control::kCode;
    } else {
      v.focus = Control::kSignIn;
    }
    return;
  }
  // Sets the focus only if the control is offered; on false the view is untouched and the next
  // candidate can be tried.
  auto pick = [&](Control c, const std::string& server = {}) {
    if (!offered(v, c, server)) return false;
    v.focus = c;
    if (c == Control::kServer) v.focusServer = server;
    return true;
  };
  // After Connect is pressed on office-1, its row turns insensitive, so this pick fails: the focus
  // moves to Cancel while connecting, and to Disconnect once the tunnel is up. kNone is never
  // offered and falls through as well.
  if (pick(in.used, in.usedServer)) return;
  if (pick(Control::kCancel)) return;
  if (pick(Control::kDisconnect)) return;
  if (pick(Control::kServer, in.usedServer) || pick(Control::kServer, in.last.server)) return;
  for (const auto& r : v.rows)
    if (pick(Control::kServer, r.id)) return;
  if (pick(Control::kNextStep)) return;
  // The last candidate: if Sign out is not offered either, focus stays kNone.
  pick(Control::kSignOut);
}

}  // namespace

// Sorts by fixed, case-sensitive fragments of the text, so a change to the wording of those
// messages must be matched here. The order counts: an ended session, a missing right and a
// mismatch are recognised whatever the action was, and only then does the action decide.
// kFormIncomplete and kControllerGone are never returned.
Trouble troubleOf(Act action, std::string_view text) {
  if (contains(text, "session expired") || contains(text, "sign in first") || contains(text, "portal has ended")) {
    return Trouble::kSessionEnded;
  }
  if (contains(text, "needs an interactive terminal")) return Trouble::kNoRight;
  if (contains(text, "no longer matches the portal") || contains(text, "no longer knows this computer")) {
    return Trouble::kProfileMismatch;
  }
  // Any sign-in failure without the refusal sentence becomes kSignInFailed, whose message points
  // to the network rather than to the typed details.
  if (action == Act::kSignIn) {
    return contains(text, "invalid username, password or authenticator code") ? Trouble::kSignInRefused
                                                                              : Trouble::kSignInFailed;
  }
  if (action == Act::kStartController) return Trouble::kStartFailed;
  return Trouble::kActionFailed;
}

namespace {

// The part of `pelmar status --json`'s report the window reads.
struct StatusReportSeen {
  std::string State;
  std::string ServerID;
  std::string Address;

  // Hands the visitor each JSON key together with the member that belongs to it.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("state", self.State);
    f("server_id", self.ServerID);
    f("address", self.Address);
  }
};

}  // namespace

// Each line that ends in a newline must be a "Stopped…" line, and what remains after the last
// newline is decoded as the report. One unexpected line rejects the whole text, so a report spread
// over several lines is not accepted.
std::optional<TunnelSeen> parseStatusReport(std::string_view output) {
  constexpr std::string_view kStoppedBefore = "Stopped the VPN tunnel to ";
  constexpr std::string_view kStoppedAfter = " that an interrupted connect had started.";
  // Trimming removes the newline after the report; otherwise the loop would take the report for a
  // "Stopped…" line and reject it.
  std::string_view rest = trimSpace(output);
  std::vector<std::string> stopped;
  for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    std::string_view line = rest.substr(0, nl);
    // The length test comes first in purpose too: it refuses an empty server name and keeps the
    // prefix and suffix from overlapping, so the two removals below cannot run past the line.
    // "Stopped the VPN tunnel to office-1 that an interrupted connect had started." leaves
    // "office-1".
    if (line.size() <= kStoppedBefore.size() + kStoppedAfter.size() || !line.starts_with(kStoppedBefore) ||
        !line.ends_with(kStoppedAfter)) {
      return std::nullopt;
    }
    line.remove_prefix(kStoppedBefore.size());
    line.remove_suffix(kStoppedAfter.size());
    stopped.emplace_back(line);
    // nl still fits, because only the separate view in line was shortened; the one extra character
    // is the newline.
    rest.remove_prefix(nl + 1);
  }
  StatusReportSeen report;
  if (!decodeJson(rest, report)) return std::nullopt;
  for (TunnelPhase p :
       {TunnelPhase::kConnected, TunnelPhase::kConnecting, TunnelPhase::kDisconnected, TunnelPhase::kUnavailable}) {
    if (report.State != commandLineWord(p)) continue;
    // Only a disconnected tunnel may come without a server; in the other phases the report is
    // refused.
    if (report.ServerID.empty() && p != TunnelPhase::kDisconnected) return std::nullopt;
    return TunnelSeen{.phase = p,
                      .serverID = std::move(report.ServerID),
                      .stoppedLost = std::move(stopped),
                      .address = std::move(report.Address)};
  }
  return std::nullopt;
}

// The underscore stands before the mnemonic letter, in GTK's way: "S_witch" answers to w. Acts
// without a button label give an empty string.
std::string actionLabel(Act act) {
  switch (act) {
    case Act::kConnect:
      return _("_Connect");
    case Act::kSwitch:
      return _("S_witch");
    case Act::kDisconnect:
      return _("_Disconnect");
    case Act::kCancel:
      return _("_Cancel");
    case Act::kSignIn:
    case Act::kShowSignIn:
      return _("_Sign in");
    case Act::kSignOut:
      return _("Sign _out");
    case Act::kStartController:
      return _("_Start the controller");
    case Act::kSetUpAgain:
      return _("Set this computer _up again");
    case Act::kCheck:
      return _("C_heck this computer");
    case Act::kAutostart:
    case Act::kNone:
      break;
  }
  return {};
}

WindowView computeView(const WindowInput& in) {
  WindowView v;
  // This has to come first: the server, shown, mark and tunnelUp it sets are read by nearly every
  // step below.
  describeTunnel(in, v);
  if (!v.server.empty()) v.serverTitle = serverName(in.servers, v.server);
  // The time and address appear only for an established tunnel, and the address comes from the
  // same source as the state: the status when the controller answers, the direct reading when it
  // does not.
  if (v.shown == Shown::kUp) {
    v.connectedSince = in.upSince;
    if (in.controllerReached && in.status) v.address = in.status->Address;
    if (!in.controllerReached && in.direct) v.address = in.direct->address;
  }
  const bool busy = in.busy != Act::kNone;
  // An ended session counts as signed out for the form and for connecting even while signedIn is
  // still true; the server list and Sign out go on following signedIn.
  const bool sessionEnded = in.last.trouble == Trouble::kSessionEnded;

  v.showSignInForm = in.controllerReached && (!in.signedIn || sessionEnded);
  v.signInSensitive = in.busy != Act::kSignIn;
  // A tunnel that is up shows the list even to someone signed out, so its row can still be seen.
  v.showServers = (in.signedIn && !in.servers.empty()) || v.tunnelUp;
  v.signOut = {.visible = in.signedIn, .sensitive = !busy};

  // The controller says whether this user can start a tunnel (signed in,
  // and allowed to run the helper); a tunnel that is up can always be
  // switched or stopped.
  const bool ready = in.controllerReached && in.status && !in.waiting;
  // The right is judged only when signed in, with a live session and no tunnel, since CanControl
  // is also false for someone who is not signed in.
  const bool noRight = ready && in.signedIn && !sessionEnded && !in.status->CanControl && v.shown == Shown::kDown;
  // One condition serves every Connect and Switch button. With CanControl false and a tunnel up,
  // Switch still works; during the controller's own reconnect neither does.
  const bool canConnect = ready && !busy && !noRight && in.signedIn && !sessionEnded &&
                          (in.status->CanControl || v.tunnelUp) && v.shown != Shown::kReconnecting;
  for (const auto& s : in.servers) {
    ServerRow r{.id = s.ID, .name = s.Name.empty() ? s.ID : s.Name};
    // The row of the tunnel's own server only reports: its action is kNone and sensitive keeps its
    // default of false.
    if (v.tunnelUp && v.server == s.ID) {
      r.action = Act::kNone;
      const bool up = v.shown == Shown::kUp;
      r.label = up ? _("Connected") : _("Connecting…");
      r.accessibleName = fill(up ? _("Connected to {}") : _("Connecting to {}"), {r.name});
    } else if (v.tunnelUp && !v.server.empty()) {
      r.action = Act::kSwitch;
      r.label = actionLabel(Act::kSwitch);
      r.accessibleName = fill(_("Switch to {}"), {r.name});
      r.sensitive = canConnect;
    } else {
      // This also covers a tunnel that is coming up with no server named, as there is nothing
      // known to switch from.
      r.action = Act::kConnect;
      r.label = actionLabel(Act::kConnect);
      r.accessibleName = fill(_("Connect to {}"), {r.name});
      r.sensitive = canConnect;
    }
    v.rows.push_back(std::move(r));
  }

  const bool connecting = in.busy == Act::kConnect || in.busy == Act::kSwitch || in.busy == Act::kSetUpAgain;
  // Unlike the other buttons, Cancel does not require the window to be idle, because its purpose
  // is to interrupt a connect under way.
  v.cancel = {.visible = connecting || v.shown == Shown::kComing || v.shown == Shown::kReconnecting,
              .sensitive = in.busy != Act::kCancel};
  // Exactly one of Cancel and Disconnect is visible. Disconnect needs a tunnel, no action under
  // way, and either an up-to-date status or a direct reading: with the controller gone and the
  // direct phase kConnected, it can still be pressed.
  v.disconnect = {.visible = !v.cancel.visible,
                  .sensitive = v.tunnelUp && (!busy) && (ready || (!in.controllerReached && in.direct))};

  // The message: what the window is doing, else the last failure, else
  // what stands in the way.
  switch (in.busy) {
    case Act::kSignIn:
      setMessage(v, _("Signing in…"));
      break;
    case Act::kSignOut:
      setMessage(v, _("Signing out…"));
      break;
    case Act::kStartController:
      setMessage(v, _("Starting the controller…"));
      break;
    // Connecting and disconnecting have their progress in the state line, so a failure still held
    // in last is shown beneath it.
    default:
      describeTrouble(in, v);
  }
  // Reached with an empty slot only, so a failure that already told of the missing controller is
  // not followed by a second sentence.
  if (v.message.empty() && !in.controllerReached && in.busy == Act::kNone) {
    if (v.tunnelUp) {
      setMessage(v, _("The Pelmar controller is not running. You can still disconnect."), Act::kStartController);
    } else {
      setMessage(v, _("Pelmar needs its controller to connect."), Act::kStartController);
    }
  }
  // The controller gave its reconnect up: why, behind Details (while the
  // window runs, the window alone tells the person).
  const bool gaveUp = ready && in.reconnect && !in.reconnect->Stopped.empty() && v.shown == Shown::kDown;
  // Since gaveUp requires kDown, an old reason in Stopped is not brought up once a tunnel is there
  // again.
  if (v.message.empty() && gaveUp) {
    const std::string n =
        in.reconnect->Name.empty() ? serverName(in.servers, in.reconnect->ServerID) : in.reconnect->Name;
    setMessage(v, fill(_("Could not reconnect to {}."), {n}), Act::kNone, in.reconnect->Stopped);
  }
  // A tunnel nobody could see was stopped: said while nothing else is.
  if (v.message.empty() && !in.stoppedLost.empty() && !v.tunnelUp && in.busy == Act::kNone) {
    // Several lost tunnels share the one message, a sentence per line: two IDs give two lines.
    std::string text;
    for (const std::string& id : in.stoppedLost) {
      if (!text.empty()) text += '\n';
      text += fill(_("Stopped the VPN tunnel to {} that an interrupted connect had started."),
                   {serverName(in.servers, id)});
    }
    setMessage(v, std::move(text));
  }
  if (v.message.empty() && noRight) {
    setMessage(v, _("This user may not start VPN connections on this computer. Ask the administrator to add you to "
                    "the group pelmar, then sign in to the desktop again."));
  }
  // Under lockdown, nothing reaches the network until a tunnel is up.
  if (v.message.empty() && in.lockdown && !v.tunnelUp)
    setMessage(v, _("Traffic is blocked until the VPN is connected."));
  // A failure counts even if another message took the slot, and a red mark counts without any
  // failed action.
  const bool trouble = in.last.trouble != Trouble::kNone || v.mark == Mark::kRed || noRight || gaveUp;
  // The checks are not offered twice when they are already the next step, except for an unreadable
  // tunnel, where describeTunnel has set the flag and it is kept.
  v.offerChecks = v.offerChecks || (trouble && v.nextStep != Act::kCheck);
  // Attention outranks an active tunnel: a failed switch that leaves the old tunnel up gives
  // kNeedsAttention.
  v.presence = trouble ? Presence::kNeedsAttention : v.tunnelUp ? Presence::kActive : Presence::kPassive;
  v.icon = iconFor(v.mark);
  // Runs last because it asks which rows, buttons and next step the finished view offers.
  chooseFocus(in, v);
  return v;
}

// Looks for a change of state first and for a new message second, and returns at the first find.
// The state's text is part of the comparison, so going from try 1 to try 2 of a reconnect is a
// change as well.
std::optional<Notice> noticeFor(const WindowView& before, const WindowView& after) {
  const bool sameState = before.shown == after.shown && before.server == after.server && before.state == after.state;
  if (!sameState) {
    switch (after.shown) {
      case Shown::kUp:
        return Notice{.body = after.state + ".", .actions = {Act::kDisconnect}, .server = after.server};
      case Shown::kReconnecting:
        return Notice{.body = after.state, .actions = {Act::kDisconnect}, .server = after.server};
      case Shown::kDown:
        // Only a tunnel that was up, on its way or being acted on can be reported as disconnected;
        // kAsking followed by kDown, as at the start, says nothing. Name and server come from the
        // earlier view, because the new one has cleared them. If there is a message, the check at
        // the end decides instead.
        if (before.shown == Shown::kUp || before.shown == Shown::kReconnecting || before.shown == Shown::kBusy ||
            before.shown == Shown::kComing) {
          if (after.message.empty()) {
            return Notice{.body = fill(_("Disconnected from {}."), {before.serverTitle}),
                          .actions = {Act::kConnect},
                          .server = before.server};
          }
        }
        break;
      case Shown::kNoController:
        // Coming from kAsking, the state line gives no notice, though the message check below
        // still applies.
        if (before.shown != Shown::kAsking) return Notice{.body = after.state + ".", .actions = {}};
        break;
      default:
        break;
    }
  }
  // The message must be new and the view in need of attention, so a lockdown message or a stopped
  // lost tunnel on its own raises no notification.
  if (!after.message.empty() && after.message != before.message && after.presence == Presence::kNeedsAttention) {
    return Notice{.body = after.message, .actions = {}};
  }
  return std::nullopt;
}

}  // namespace pelmar::desktop
