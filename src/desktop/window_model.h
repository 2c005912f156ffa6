#pragma once

// What the window, the status icon's menu and the notifications show, as
// one pure function of what the window knows: the controller's status, the
// tunnel read without the controller, the account, the action under way and
// the last action's result. No GTK, no socket: the widgets only draw what it
// returns, and never compare label text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/messages.h"
#include "desktop/state_view.h"

namespace pelmar::desktop {

// Something the person can do in the window or the menu.
enum class Act {
  kNone,
  kSignIn,
  kSignOut,
  kConnect,
  kSwitch,
  kDisconnect,
  kCancel,
  kStartController,
  kSetUpAgain,
  kShowSignIn,
  kCheck,
  // The switch that starts the window at sign-in to the desktop.
  kAutostart,
};

// What went wrong with the last action, in kinds the window has a sentence
// and a next step for; the program's own text goes to the Details.
enum class Trouble {
  kNone,
  kFormIncomplete,
  kSignInRefused,
  kSignInFailed,
  kSessionEnded,
  kNoRight,
  kProfileMismatch,
  kControllerGone,
  kStartFailed,
  kActionFailed,
};

// The kind of a failure text from `pelmar` or the controller.
Trouble troubleOf(Act action, std::string_view text);

struct LastResult {
  Act action = Act::kNone;
  Trouble trouble = Trouble::kNone;
  // The server the action was for.
  std::string server;
  // The technical text, as the program or the controller gave it.
  std::string details;
};

// The tunnel as `pelmar status --json` reads it, when no controller
// answers: its phase, server and local address, and the servers whose tunnel
// left by an interrupted connect it stopped.
struct TunnelSeen {
  TunnelPhase phase = TunnelPhase::kDisconnected;
  std::string serverID;
  std::vector<std::string> stoppedLost;
  std::string address;
};

// Reads what `pelmar status --json` writes, its standard error first: the
// lines "Stopped the VPN tunnel to SERVER that an interrupted connect had
// started.", then the report's one line ({"state":"connected",
// "server_id":"office-1","address":"10.8.0.2",...}); nothing for any other
// text, or a state that is not one of the command line's words.
std::optional<TunnelSeen> parseStatusReport(std::string_view output);

// The controls the model can ask to be focused or made the default.
enum class Control {
  kNone,
  kUsername,
  kPassword,
  kCode,
  kSignIn,
  kServer,  // the row of focusServer
  kDisconnect,
  kCancel,
  kSignOut,
  kNextStep,
};

struct WindowInput {
  bool controllerReached = false;
  std::optional<AgentStatus> status;
  // A reconnect the controller is making on its own.
  std::optional<AgentReconnect> reconnect;
  // The tunnel read without the controller, when it does not answer.
  std::optional<TunnelSeen> direct;
  std::vector<AgentServer> servers;
  bool signedIn = false;
  // The window's action under way, and its server.
  Act busy = Act::kNone;
  std::string busyServer;
  // A status request has gone unanswered for a while.
  bool waiting = false;
  LastResult last;
  // Which fields of the sign-in form are empty.
  bool usernameEmpty = true;
  bool passwordEmpty = true;
  bool codeEmpty = true;
  // When the window first saw the tunnel of this server up.
  std::optional<WallTime> upSince;
  // The control the person used last, and its server.
  Control used = Control::kNone;
  std::string usedServer;
  // The administrator's policy blocks traffic outside the VPN.
  bool lockdown = false;
  // The servers whose tunnel an interrupted connect had left and the
  // controller (or `pelmar status`) stopped, since the person last acted.
  std::vector<std::string> stoppedLost;
};

// How the state is summed up for the status icon.
enum class Presence { kPassive, kActive, kNeedsAttention };

struct ServerRow {
  std::string id;
  std::string name;
  // What the row's button does: kConnect, kSwitch, or kNone for the
  // server whose tunnel is up or coming up.
  Act action = Act::kNone;
  std::string label;
  std::string accessibleName;
  bool sensitive = false;
};

struct Button {
  bool visible = false;
  bool sensitive = false;
};

// What the state line tells, for comparing two views without their words.
enum class Shown {
  kAsking,
  kBusy,
  kDown,
  kComing,
  kUp,
  kReconnecting,
  kWaiting,
  kUnreadable,
  kNoController,
};

struct WindowView {
  Shown shown = Shown::kAsking;
  // The server the state line names, its ID and its name.
  std::string server;
  std::string serverTitle;
  std::string state;
  Mark mark = Mark::kGrey;
  // A tunnel is up or coming up (connected, connecting or reconnecting).
  bool tunnelUp = false;
  Presence presence = Presence::kPassive;
  std::string icon;

  bool showSignInForm = false;
  bool signInSensitive = false;
  bool showServers = false;
  std::vector<ServerRow> rows;
  Button disconnect;
  Button cancel;
  Button signOut;

  // The message under the state: one plain sentence, the one next step the
  // window offers for it, and the technical text behind "Details".
  std::string message;
  Act nextStep = Act::kNone;
  std::string nextStepLabel;
  std::string details;
  // Since when the tunnel is up, and its local address, while it is.
  std::optional<WallTime> connectedSince;
  std::string address;
  // Whether the checks of this computer are offered.
  bool offerChecks = false;

  Control defaultControl = Control::kNone;
  Control focus = Control::kNone;
  std::string focusServer;
};

WindowView computeView(const WindowInput& in);

// A notification for the change from one view to the next: a one-sentence
// body and the actions it offers; nothing when nothing worth telling changed.
struct Notice {
  std::string body;
  std::vector<Act> actions;
  // The server a Connect action connects to.
  std::string server;
};
std::optional<Notice> noticeFor(const WindowView& before, const WindowView& after);

// The label of an action as a button or a notification shows it.
std::string actionLabel(Act act);

}  // namespace pelmar::desktop
