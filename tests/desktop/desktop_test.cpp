// The desktop front end without its window: what it shows for each state,
// its requests to a controller stand-in on a real socket, and the runs of
// `pelmar` it makes (with stand-in programs that record what they got).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/fake_controller.h"
#include "desktop/autostart.h"
#include "desktop/controller.h"
#include "desktop/pelmar_commands.h"
#include "desktop/state_view.h"
#include "desktop/window_model.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar::desktop {
namespace {

// Checks the desktop front end's logic without opening a window. The window tests build a
// WindowInput, pass it through computeView and compare the view, flattened to one line by summary,
// with the expected text; notices are derived from two such views, the earlier and the later. The
// other tests cover the parsing of command output, the start-at-sign-in entry, the exchange with
// the controller over a Unix socket and the runs of pelmar. Those last ones use a fake controller
// and a shell script that write down what they were sent, and each test works in its own temporary
// directory.
AgentStatus status(std::string state, std::string server = {}) {
  return AgentStatus{.State = std::move(state), .CanControl = true, .ServerID = std::move(server)};
}

// The ids and the display names differ, so an expected text shows which of the two the view used.
// office-1 comes first and therefore has the focus in a plain disconnected view.
const std::vector<AgentServer> kServers = {{"office-1", "Office VPN"}, {"lab-2", "Lab VPN"}};

// One view in one line: the state and mark; each row's button as
// "label>action" ("!" when it cannot be clicked); the shown buttons; the
// message, its next step and details; default and focus.
std::string summary(const WindowView& v) {
  // Parts are added in a fixed order and left out when they do not apply, so an expected line also
  // proves that nothing else is shown. A signed-out window, for example, gives "Disconnected
  // [grey] form Disconnect! @username default:sign-in".
  std::string s = v.state + " [" + std::string(markName(v.mark)) + "]";
  if (v.showSignInForm) s += std::string(" form") + (v.signInSensitive ? "" : "!");
  // Rows can appear together with the form: after a session has ended both are shown, with the
  // rows not clickable.
  if (v.showServers) {
    for (const auto& r : v.rows)
      s += " " + r.accessibleName + (r.sensitive ? "" : "!");
  }
  if (v.disconnect.visible) s += std::string(" Disconnect") + (v.disconnect.sensitive ? "" : "!");
  if (v.cancel.visible) s += std::string(" Cancel") + (v.cancel.sensitive ? "" : "!");
  if (!v.message.empty()) s += " | " + v.message;
  if (v.nextStep != Act::kNone) s += " -> " + v.nextStepLabel;
  if (!v.details.empty()) s += " (" + v.details + ")";
  if (!v.address.empty()) s += " <" + v.address + ">";
  if (v.offerChecks) s += " +checks";
  // Indexed by the numeric value of Control, so the names must stay in the order of that enum. A
  // control added in the middle without its name here would shift the later ones, and one added at
  // the end would read past the array.
  static const char* kControls[] = {"none",   "username",   "password", "code",     "sign-in",
                                    "server", "disconnect", "cancel",   "sign-out", "next-step"};
  // The focus is printed even when it is none. For a server row the id follows, as in
  // "@server:lab-2".
  s += " @" + std::string(kControls[static_cast<int>(v.focus)]) + (v.focusServer.empty() ? "" : ":" + v.focusServer);
  if (v.defaultControl != Control::kNone) s += " default:" + std::string(kControls[static_cast<int>(v.defaultControl)]);
  return s;
}

// Input for a controller that answered. The rows start from this and change the one or two fields
// they are about; the user counts as signed in unless the caller says otherwise.
WindowInput reached(std::optional<AgentStatus> st, bool signedIn = true) {
  return WindowInput{.controllerReached = true, .status = std::move(st), .servers = kServers, .signedIn = signedIn};
}

TEST(WindowModel, EachSituation) {
  struct Case {
    const char* what;
    // Everything computeView is given. No state carries over from one row to the next.
    WindowInput in;
    std::string view;
  };
  auto refused = reached(status("disconnected"), false);
  // With the user name filled in, the first empty field is the password, and the focus goes there
  // instead of to the user name.
  refused.usernameEmpty = false;
  refused.last = {.action = Act::kSignIn,
                  .trouble = Trouble::kSignInRefused,
                  .details = "/api/login: invalid username, password or authenticator code"};
  // The controller still reports disconnected, but the window's own running connect decides the
  // view: it shows "Connecting to Lab VPN…" in amber and offers Cancel.
  auto connecting = reached(status("disconnected"));
  connecting.busy = Act::kConnect;
  connecting.busyServer = "lab-2";
  auto reconnecting = reached(status("connecting", "lab-2"));
  reconnecting.reconnect = AgentReconnect{.ServerID = "lab-2", .Name = "Lab VPN", .Try = 2};
  // The status says connected, yet with waiting set and a reconnect under way the view says
  // "Reconnecting to Lab VPN (try 3)…". The reconnect outweighs the status here.
  auto busyReconnect = reached(status("connected", "lab-2"));
  busyReconnect.waiting = true;
  busyReconnect.reconnect = AgentReconnect{.ServerID = "lab-2", .Name = "Lab VPN", .Try = 3};
  // Has no controller status; what is known of the tunnel comes from direct. Disconnect therefore
  // stays clickable while switching to another server does not.
  WindowInput goneUp{
      .direct = TunnelSeen{TunnelPhase::kConnected, "office-1", {}, "10.8.0.2"}, .servers = kServers, .signedIn = true};
  // The same without a tunnel: nothing can be done but start the controller, so the focus goes to
  // that next step.
  WindowInput goneDown{.direct = TunnelSeen{TunnelPhase::kDisconnected, ""}, .servers = kServers, .signedIn = true};
  auto noRight = reached(AgentStatus{.State = "disconnected", .CanControl = false});
  // signedIn remains true here. The kSessionEnded trouble alone brings the form back and makes the
  // rows unclickable.
  auto ended = reached(status("disconnected"));
  ended.last = {.action = Act::kConnect,
                .trouble = Trouble::kSessionEnded,
                .server = "lab-2",
                .details = "session expired; run: pelmar login"};
  auto mismatch = reached(status("disconnected"));
  // The failed server is lab-2, and the focus returns to its row instead of the first one. The
  // next step offers the repair in the window, while the command's own text goes into the details.
  mismatch.last = {.action = Act::kConnect,
                   .trouble = Trouble::kProfileMismatch,
                   .server = "lab-2",
                   .details =
                       "this computer's saved profile for lab-2 no longer matches the portal; run: pelmar "
                       "remove-device lab-2"};
  auto connected = reached(status("connected", "office-1"));
  connected.status->Address = "10.8.0.6";
  auto connectedNoAddress = reached(status("connected", "office-1"));
  auto usedDisconnect = reached(status("disconnected"));
  usedDisconnect.used = Control::kDisconnect;
  usedDisconnect.usedServer = "office-1";
  // An unreadable state is not taken for disconnected: the tunnel may still be up, so Disconnect
  // stays clickable.
  auto unreadable = reached(status("unavailable", "office-1"));
  // Lockdown adds its message when no tunnel is up. With a tunnel up, or with a failure to report,
  // the message is left out, as the next two inputs show.
  auto lockedDown = reached(status("disconnected"));
  lockedDown.lockdown = true;
  auto lockedDownUp = reached(status("connected", "office-1"));
  lockedDownUp.lockdown = true;
  // Copied after ended.last has been filled in, so the failure comes along.
  auto lockedDownEnded = ended;
  lockedDownEnded.lockdown = true;
  auto lostStopped = reached(status("disconnected"));
  // lab-2 is in the server list and is shown as Lab VPN; gone-3 is not, so its id is shown
  // instead.
  lostStopped.stoppedLost = {"lab-2", "gone-3"};
  auto lostStoppedThenUp = reached(status("connected", "office-1"));
  lostStoppedThenUp.stoppedLost = {"lab-2"};
  // Keeps the stopped tunnels and adds a failed connect. The failure's message takes the place of
  // theirs.
  auto lostStoppedFailed = lostStopped;
  lostStoppedFailed.last = {
      .action = Act::kConnect, .trouble = Trouble::kActionFailed, .server = "lab-2", .details = "x"};
  // The stopped tunnel is named both in direct and in the window's own list, yet the missing
  // controller is what the message speaks of.
  WindowInput lostStoppedGone{.direct = TunnelSeen{TunnelPhase::kDisconnected, "", {"lab-2"}},
                              .servers = kServers,
                              .signedIn = true,
                              .stoppedLost = {"lab-2"}};
  // A reconnect with Stopped filled in is over, whatever its Try says. The view is grey and
  // disconnected, has no try number, and puts the reason in the details.
  auto gaveUp = reached(status("disconnected", "lab-2"));
  gaveUp.reconnect =
      AgentReconnect{.ServerID = "lab-2", .Name = "Lab VPN", .Try = 9, .Stopped = "the portal refused the device"};
  // A changed label, message or focus rule shows up here as a differing line. An underscore, as in
  // "_Start the controller", is part of the label and has to be matched as well.
  const Case cases[] = {
      {"the controller gave its reconnect up: why, behind Details", gaveUp,
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! | Could not reconnect to Lab VPN. "
       "(the portal refused the device) +checks @server:office-1"},
      {"signed out", reached(status("disconnected"), false),
       "Disconnected [grey] form Disconnect! @username default:sign-in"},
      {"refused sign-in: back to the first empty field", refused,
       "Disconnected [grey] form Disconnect! | The portal did not accept this user name, password and code. Type "
       "them again. (/api/login: invalid username, password or authenticator code) +checks @password "
       "default:sign-in"},
      {"signed in, disconnected", reached(status("disconnected")),
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! @server:office-1"},
      {"connecting", connecting,
       "Connecting to Lab VPN… [amber] Switch to Office VPN! Connecting to Lab VPN! Cancel @cancel"},
      {"connected: the row agrees with the state line, the address shown", connected,
       "Connected to Office VPN [green] Connected to Office VPN! Switch to Lab VPN Disconnect <10.8.0.6> @disconnect"},
      {"connected, the controller names no address: none shown", connectedNoAddress,
       "Connected to Office VPN [green] Connected to Office VPN! Switch to Lab VPN Disconnect @disconnect"},
      {"after a disconnect the focus goes to that server's Connect", usedDisconnect,
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! @server:office-1"},
      {"reconnecting, try 2", reconnecting,
       "Reconnecting to Lab VPN (try 2)… [amber] Switch to Office VPN! Connecting to Lab VPN! Cancel @cancel"},
      {"reconnecting while the controller's lock is held", busyReconnect,
       "Reconnecting to Lab VPN (try 3)… [amber] Switch to Office VPN! Connecting to Lab VPN! Cancel @cancel"},
      {"controller gone with a tunnel up: the tunnel and its Disconnect stay", goneUp,
       "Connected to Office VPN [green] Connected to Office VPN! Switch to Lab VPN! Disconnect | The Pelmar "
       "controller is not running. You can still disconnect. -> _Start the controller <10.8.0.2> @disconnect"},
      {"controller gone, no tunnel", goneDown,
       "The Pelmar controller is not running [red] Connect to Office VPN! Connect to Lab VPN! Disconnect! | Pelmar "
       "needs its controller to connect. -> _Start "
       "the controller +checks @next-step"},
      {"no right to connect: no Connect, the true reason", noRight,
       "Disconnected [grey] Connect to Office VPN! Connect to Lab VPN! Disconnect! | This user may not start VPN "
       "connections on this computer. Ask the administrator to add you to the group pelmar, then sign in to the "
       "desktop again. +checks @sign-out"},
      {"the portal ended the session: the form again", ended,
       "Disconnected [grey] form Connect to Office VPN! Connect to Lab VPN! Disconnect! | Your session has ended. "
       "Sign in again to connect. (session expired; run: pelmar login) +checks @username default:sign-in"},
      {"profile mismatch: set up again in the window", mismatch,
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! | This computer's set-up for Lab VPN "
       "no longer matches the portal. -> Set this computer _up again (this computer's saved profile for lab-2 no "
       "longer matches the portal; run: pelmar remove-device lab-2) +checks @server:lab-2"},
      {"lockdown with no tunnel: traffic is blocked", lockedDown,
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! | Traffic is blocked until the VPN "
       "is connected. @server:office-1"},
      {"lockdown with the tunnel up: nothing to say", lockedDownUp,
       "Connected to Office VPN [green] Connected to Office VPN! Switch to Lab VPN Disconnect @disconnect"},
      {"lockdown behind a failure: the failure first", lockedDownEnded,
       "Disconnected [grey] form Connect to Office VPN! Connect to Lab VPN! Disconnect! | Your session has ended. "
       "Sign in again to connect. (session expired; run: pelmar login) +checks @username default:sign-in"},
      {"the tunnel's state cannot be read", unreadable,
       "The state of the tunnel to Office VPN cannot be read [red] Connecting to Office VPN! Switch to Lab VPN "
       "Disconnect +checks @disconnect"},
      {"tunnels an interrupted connect had left, stopped: each said, by name", lostStopped,
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! | Stopped the VPN tunnel to Lab VPN "
       "that an interrupted connect had started.\nStopped the VPN tunnel to gone-3 that an interrupted connect had "
       "started. @server:office-1"},
      {"a stopped lost tunnel is not said over a tunnel that is up", lostStoppedThenUp,
       "Connected to Office VPN [green] Connected to Office VPN! Switch to Lab VPN Disconnect @disconnect"},
      {"nor over a failure", lostStoppedFailed,
       "Disconnected [grey] Connect to Office VPN Connect to Lab VPN Disconnect! | Could not connect to Lab VPN. -> "
       "C_heck this computer (x) @server:lab-2"},
      {"nor over the missing controller", lostStoppedGone,
       "The Pelmar controller is not running [red] Connect to Office VPN! Connect to Lab VPN! Disconnect! | Pelmar "
       "needs its controller to connect. -> _Start the controller +checks @next-step"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summary(computeView(c.in)), c.view) << c.what;
}

TEST(WindowModel, PresenceAndNotices) {
  const WindowView down = computeView(reached(status("disconnected")));
  const WindowView up = computeView(reached(status("connected", "office-1")));
  // Presence has three levels in this test: passive without a tunnel, active with one, and needing
  // attention after a failure.
  EXPECT_EQ(down.presence, Presence::kPassive);
  EXPECT_EQ(up.presence, Presence::kActive);
  EXPECT_EQ(up.icon, "pelmar-desktop-connected-symbolic");
  auto failedIn = reached(status("disconnected"));
  failedIn.last = {.action = Act::kConnect, .trouble = Trouble::kActionFailed, .server = "lab-2", .details = "x"};
  const WindowView failed = computeView(failedIn);
  EXPECT_EQ(failed.presence, Presence::kNeedsAttention);

  // noticeFor takes the earlier view first and the later one second. Swapping them turns a connect
  // into a disconnect, as the next call shows.
  auto n = noticeFor(down, up);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "Connected to Office VPN.");
  EXPECT_EQ(n->actions, std::vector<Act>{Act::kDisconnect});
  // The later view was built without a server, so the name in the text and the id that the Connect
  // action needs come from the earlier view.
  n = noticeFor(up, down);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "Disconnected from Office VPN.");
  EXPECT_EQ(n->actions, std::vector<Act>{Act::kConnect});
  EXPECT_EQ(n->server, "office-1");
  // Both views are disconnected; the new failure is what causes the notice.
  n = noticeFor(down, failed);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "Could not connect to Lab VPN.");
  // A reconnect given up: one notice, saying so (the controller sends none
  // while the window runs).
  auto reconnectingIn = reached(status("connecting", "office-1"));
  reconnectingIn.reconnect = AgentReconnect{.ServerID = "office-1", .Name = "Office VPN", .Try = 2};
  auto gaveUpIn = reached(status("disconnected", "office-1"));
  // Stopped is what separates giving up from trying again, so the text says the reconnect failed
  // and not merely that the tunnel is down.
  gaveUpIn.reconnect = AgentReconnect{.ServerID = "office-1", .Name = "Office VPN", .Try = 9, .Stopped = "refused"};
  n = noticeFor(computeView(reconnectingIn), computeView(gaveUpIn));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "Could not reconnect to Office VPN.");
  // Two equal views give no notice. Without that rule a window that computes its view again and
  // again would repeat the same message, including the same failure.
  EXPECT_FALSE(noticeFor(up, up));
  EXPECT_FALSE(noticeFor(failed, failed));
}

TEST(WindowModel, FailureKinds) {
  struct Case {
    // troubleOf gets the action as well as the text, because the kind depends on both.
    Act action;
    const char* text;
    Trouble kind;
  };
  // The two sign-in rows share an action and differ in text: rejected credentials are
  // kSignInRefused, an unreachable portal is kSignInFailed. The session, rights and profile rows
  // are told apart by the command's wording, so a reworded message in the command needs a matching
  // change here and in troubleOf.
  const Case cases[] = {
      {Act::kSignIn, "/api/login: invalid username, password or authenticator code", Trouble::kSignInRefused},
      {Act::kSignIn, "https://portal.example: Couldn't connect to server", Trouble::kSignInFailed},
      {Act::kConnect, "session expired; run: pelmar login", Trouble::kSessionEnded},
      {Act::kConnect, "sign in first with: pelmar login", Trouble::kSessionEnded},
      {Act::kConnect, "VPN control needs an interactive terminal until the native privilege helper is installed",
       Trouble::kNoRight},
      {Act::kSwitch, "the portal no longer knows this computer's device for lab-2; run: pelmar remove-device lab-2",
       Trouble::kProfileMismatch},
      {Act::kStartController, "Failed to connect to bus", Trouble::kStartFailed},
      {Act::kDisconnect, "cannot confirm VPN disconnect", Trouble::kActionFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(troubleOf(c.action, c.text), c.kind) << c.text;
}

TEST(WindowModel, StatusReportOfTheCommand) {
  // The name and the time are accepted although the checks below do not look at them, and so is
  // the newline the command prints at the end.
  auto seen = parseStatusReport(R"({"version":1,"state":"connected","server_id":"office-1","name":"Office VPN",)"
                                R"("since":"2026-12-18T09:12:00Z","address":"10.8.0.2","reconnecting":false})"
                                "\n");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TunnelPhase::kConnected);
  EXPECT_EQ(seen->serverID, "office-1");
  EXPECT_EQ(seen->address, "10.8.0.2");
  EXPECT_EQ(seen->stoppedLost, std::vector<std::string>{});
  // A disconnected report needs no server; the id is then empty.
  seen = parseStatusReport(R"({"version":1,"state":"disconnected","reconnecting":false})");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TunnelPhase::kDisconnected);
  EXPECT_EQ(seen->serverID, "");
  // The address is absent while connecting and comes out empty, without making the report invalid.
  seen = parseStatusReport(R"({"version":1,"state":"connecting","server_id":"lab-2","reconnecting":true})");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TunnelPhase::kConnecting);
  EXPECT_EQ(seen->address, "");
  // What an interrupted connect had left comes first, one line per tunnel.
  seen = parseStatusReport(
      "Stopped the VPN tunnel to lab-2 that an interrupted connect had started.\n"
      "Stopped the VPN tunnel to office-1 that an interrupted connect had started.\n"
      R"({"version":1,"state":"disconnected","reconnecting":false})");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, TunnelPhase::kDisconnected);
  // The ids keep the order of the lines. They are ids, not display names; the window looks the
  // names up later.
  EXPECT_EQ(seen->stoppedLost, (std::vector<std::string>{"lab-2", "office-1"}));
  // None of these may yield a state: no output, the human-readable status line, an unknown state
  // word, a connected report without a server, a server id that is a number, a stop line with no
  // report after it, a stop line with an empty server name, and a foreign line in front.
  for (const char* other :
       {"", "Connected \xC2\xB7 office-1", R"({"version":1,"state":"up","server_id":"lab-2"})",
        R"({"version":1,"state":"connected"})", R"({"state":"connected","server_id":1})",
        "Stopped the VPN tunnel to lab-2 that an interrupted connect had started.",
        "Stopped the VPN tunnel to  that an interrupted connect had started.\n{\"state\":\"disconnected\"}",
        "pelmar: something else\n{\"state\":\"disconnected\"}"})
    EXPECT_FALSE(parseStatusReport(other)) << other;
}

TEST(StartAtSignIn, TheUsersOwnEntryOverridesTheSystemOne) {
  testing::TempDir tmp;
  Clock& clock = systemClock();
  const Env env = testing::testEnv(clock, tmp.path());
  // The system entry's path is a parameter, so the test uses a file of its own and the machine's
  // real entry plays no part.
  const std::string system = tmp / "system.desktop";
  const std::string own = tmp / "autostart/pelmar-desktop.desktop";
  EXPECT_EQ(*userAutostartPath(env), own);
  // No entry at all, then the administrator's as packaged (off), then turned on.
  EXPECT_FALSE(startsAtSignIn(env, system));
  // Being present is not enough: an entry with Hidden=true counts as off, just as no entry does.
  testing::writeFile(system, "[Desktop Entry]\nExec=pelmar-desktop\nHidden=true\n", 0644);
  EXPECT_FALSE(startsAtSignIn(env, system));
  testing::writeFile(system, "[Desktop Entry]\nExec=pelmar-desktop\n", 0644);
  EXPECT_TRUE(startsAtSignIn(env, system));

  // The person's own choice wins either way, and the autostart folder is made.
  ASSERT_TRUE(setStartAtSignIn(env, false));
  // The system entry is on at this point, so the result false must come from the user's own file.
  EXPECT_FALSE(startsAtSignIn(env, system));
  EXPECT_NE(testing::readFile(own).find("\nHidden=true\n"), std::string::npos);
  // The system entry is turned off before the user turns theirs on. Otherwise the true below could
  // come from either file.
  testing::writeFile(system, "[Desktop Entry]\nHidden=true\n", 0644);
  ASSERT_TRUE(setStartAtSignIn(env, true));
  EXPECT_TRUE(startsAtSignIn(env, system));
  EXPECT_NE(testing::readFile(own).find("\nExec=pelmar-desktop\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(StartAtSignIn, AFailureLeavesTheOldEntry) {
  testing::TempDir tmp;
  Clock& clock = systemClock();
  const Env env = testing::testEnv(clock, tmp.path());
  ASSERT_TRUE(setStartAtSignIn(env, true));
  // A folder that cannot be written to (root writes anywhere: a file in the
  // folder's place instead).
  const std::string own = tmp / "autostart/pelmar-desktop.desktop";
  // The old content is kept for the comparison at the end; comparing text also catches a file that
  // was cut short or partly written.
  const std::string before = testing::readFile(own);
  // Moves the whole folder aside with its entry, then an ordinary file takes its name. Creating
  // anything below that path fails with "Not a directory", for root too.
  ASSERT_EQ(::rename((tmp / "autostart").c_str(), (tmp / "kept").c_str()), 0);
  testing::writeFile(tmp / "autostart", "", 0644);
  auto r = setStartAtSignIn(env, false);
  ASSERT_FALSE(r);
  // The message names the folder and the system's reason, so it changes if the write is done by
  // other steps.
  EXPECT_EQ(r.error().text(),
            "cannot save the start at sign-in: create a file in " + tmp.path() + "/autostart: Not a directory");
  EXPECT_EQ(testing::readFile(tmp / "kept/pelmar-desktop.desktop"), before);
  // With no configuration directory set and no system entry, the answer is plainly no rather than
  // an error.
  EXPECT_EQ(startsAtSignIn(testing::testEnv(clock, EnvSettings{}), tmp / "none"), false);
}

TEST(StartAtSignIn, WhichEntriesTurnItOff) {
  struct Case {
    const char* text;
    bool off;
  };
  // Either key can turn an entry off, and spaces around the equals sign do not matter. The same
  // key in another group or behind a # has no effect.
  const Case cases[] = {
      {"[Desktop Entry]\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden = true\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", false},
      // Only the [Desktop Entry] group counts.
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=pelmar-desktop\n", false},
      {"# Hidden=true\n[Desktop Entry]\nExec=pelmar-desktop\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(entryTurnsOff(c.text), c.off) << c.text;
}

class Controller : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The path lies in the temporary directory, and nothing listens there until a test creates a
  // FakeController on it.
  std::string socket() const { return tmp / "agent.sock"; }
  // Sends one request and returns the answer. reached says whether a controller was there, failure
  // why its reply could not be had or used, and reply holds what it said.
  ControllerAnswer ask(std::string action, std::string server = {}) {
    return askController(socket(),
                         AgentRequest{.Version = 1, .Action = std::move(action), .ServerID = std::move(server)},
                         systemClock());
  }
};

TEST_F(Controller, NotRunning) {
  const ControllerAnswer a = ask("status");
  EXPECT_FALSE(a.reached);
  // The error carries the full socket path, so it is built from socket() and not written out.
  EXPECT_EQ(a.failure, "dial unix " + socket() + ": No such file or directory");
}

TEST_F(Controller, SendsTheRequestAndKeepsTheControllersOwnErrorText) {
  testing::FakeController controller(socket());
  controller.replyJson(R"({"version":1,"ok":false,"error":"already connected to lab-2; disconnect or switch first"})");
  const ControllerAnswer a = ask("connect", "office-1");
  EXPECT_TRUE(a.reached);
  // A refusal by the controller is still a valid reply: failure stays empty, OK is false and the
  // reason is in Error, unchanged.
  EXPECT_EQ(a.failure, "");
  EXPECT_FALSE(a.reply.OK);
  EXPECT_EQ(a.reply.Error, "already connected to lab-2; disconnect or switch first");
  // The exact bytes are compared, so key order and the lack of spaces are part of the check.
  EXPECT_EQ(controller.requests(),
            std::vector<std::string>{R"({"version":1,"action":"connect","server_id":"office-1"})"});

  controller.replyJson(
      R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"server_id":"lab-2"},)"
      R"("servers":[{"id":"office-1","name":"Office VPN"},{"id":"lab-2","name":"Lab VPN"}]})");
  const ControllerAnswer s = ask("servers");
  // Ends the test on a failure, because Status is dereferenced right after and may hold nothing
  // then.
  ASSERT_EQ(s.failure, "");
  EXPECT_EQ(s.reply.Status->ServerID, "lab-2");
  // The size is asserted first so that index 1 below exists.
  ASSERT_EQ(s.reply.Servers.size(), 2u);
  EXPECT_EQ(s.reply.Servers[1].Name, "Lab VPN");
}

TEST_F(Controller, RefusesARepliesItCannotShow) {
  testing::FakeController controller(socket());
  // Three replies that parse as JSON but cannot be used: another version, a success without the
  // status that was asked for, and a state word in the wrong case (Connected). In all three the
  // controller counts as reached, and the failure says why there is nothing to show.
  for (const char* body :
       {R"({"version":2,"ok":true,"status":{"state":"connected","can_control":true}})", R"({"version":1,"ok":true})",
        R"({"version":1,"ok":true,"status":{"state":"Connected","can_control":true}})"}) {
    controller.replyJson(body);
    const ControllerAnswer a = ask("status");
    EXPECT_TRUE(a.reached);
    EXPECT_EQ(a.failure, "the controller's reply is not one this window understands") << body;
  }
  // A message whose length prefix says 0 is refused for its length, with another error than the
  // replies above.
  controller.replyRaw(testing::lengthPrefix(0));
  EXPECT_EQ(ask("status").failure, "invalid agent message length");
}

// A stand-in for `pelmar`: records its arguments, its environment and its
// standard input, then prints what it is told and exits with the status
// it is told.
class Program : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The output argument is shell code pasted into the script, not text to print, so a test can
  // pass echo commands and redirect them to standard error. Recording comes first, then the
  // output, then the exit. The script reads its standard input to the end, so a caller that never
  // closed it would hang. The mode 0700 makes it executable.
  std::string program(const std::string& output, int status) {
    const std::string path = tmp / "pelmar";
    testing::writeFile(path,
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > \"" +
                           tmp.path() + "/args\"\n" + "env > \"" + tmp.path() + "/env\"\n" + "cat > \"" + tmp.path() +
                           "/stdin\"\n" + output + "\nexit " + std::to_string(status) + "\n",
                       0700);
    return path;
  }
};

TEST_F(Program, SignInPassesTheDocumentOnStandardInputOnly) {
  // The password contains a quotation mark, which must be escaped for the document to stay valid
  // JSON.
  auto doc = signInDocument({.username = "alice", .password = "pa\"ss", .code = "123456"});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->str(), R"({"username":"alice","password":"pa\"ss","code":"123456"})");
  ASSERT_TRUE(signIn(*doc, program("", 0)));
  // The single argument is the command word, so the user name, password and code are not on the
  // command line, where other processes could read them.
  EXPECT_EQ(testing::readFile(tmp / "args"), "login-ui\n");
  // Byte for byte the same document, with no newline added.
  EXPECT_EQ(testing::readFile(tmp / "stdin"), doc->str());
  // The environment is searched for the password as typed, without the JSON backslash.
  EXPECT_EQ(testing::readFile(tmp / "env").find("pa\"ss"), std::string::npos);
}

TEST_F(Program, SignInFailsWithTheProgramsMessage) {
  auto doc = signInDocument({.username = "alice", .password = "pw", .code = "000000"});
  ASSERT_TRUE(doc);
  // Exit status 1 makes the call fail, and the error text is the line from standard error with
  // "pelmar: " cut off.
  auto r = signIn(*doc, program("echo 'pelmar: /api/login: invalid username, password or authenticator code' >&2", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "/api/login: invalid username, password or authenticator code");
}

TEST_F(Program, SignInNeedsAllThreeValues) {
  // Each form lacks a different value and all get the same message. The check happens while the
  // document is built, before a program is involved.
  for (const SignInForm& f : {SignInForm{"", "pw", "1"}, SignInForm{"alice", "", "1"}, SignInForm{"alice", "pw", ""}}) {
    auto doc = signInDocument(f);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), "fill in the user name, password and authenticator code");
  }
}

TEST_F(Program, ChecksShowEveryLineTheDoctorPrints) {
  // Exit status 1 is not an error here: the doctor uses it to report a failed check, and its lines
  // are what the user wants to see.
  auto r = checkThisComputer(program("echo 'ok   the helper is installed'; echo 'FAIL the controller' >&2", 1));
  ASSERT_TRUE(r);
  // Lines from standard output and standard error are both kept, and the last newline is dropped.
  EXPECT_EQ(*r, "ok   the helper is installed\nFAIL the controller");
  EXPECT_EQ(testing::readFile(tmp / "args"), "doctor\n");
}

TEST(PelmarError, LastLineWithoutThePrefix) {
  EXPECT_EQ(pelmarError("pelmar: session expired; run: pelmar login\n"), "session expired; run: pelmar login");
  // Trailing blank lines are passed over, so the last line with text is "pelmar: no", which leaves
  // "no". The prompt before it is dropped.
  EXPECT_EQ(pelmarError("Username: \npelmar: no\n\n"), "no");
  // Text without the prefix is returned unchanged, and empty input stays empty.
  EXPECT_EQ(pelmarError("plain text"), "plain text");
  EXPECT_EQ(pelmarError(""), "");
}

}  // namespace
}  // namespace pelmar::desktop
