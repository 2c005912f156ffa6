// Faults during a connect, end to end, as root, inside the private namespaces
// of sandbox.sh: the installed pelmar run by the desktop user, real sudo, the
// real helper, real OpenVPN client and server, and the development portal.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::string& scenario, const std::string& step = "", std::vector<std::string> options = {},
                       const std::string& where = "") {
  std::vector<std::string> words{scenario};
  if (!step.empty()) words.push_back(step);
  if (!where.empty()) words.push_back(where);
  return testing::runSteps(options, "faults_steps.sh", words);
}

class FaultsEndToEnd : public testing::SandboxedTest {};

// Two terminals of one user: the second connect starts while the first is
// still inside its launch, waits for it, then finds its tunnel. One OpenVPN,
// one record, and disconnect stops it.
TEST_F(FaultsEndToEnd, SecondConcurrentConnectWaitsAndIsRefused) {
  EXPECT_EQ(runSandbox("two-connects"),
            "$ pelmar login-ui\n[exit 0]\n"
            "tunnel.json absent\n"
            "openvpn clients 1\n"
            "second connect waiting\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "$ pelmar connect\npelmar: already connected to vpn-one; disconnect or switch first\n[exit 1]\n"
            "openvpn clients 1\n"
            "tunnel.json 600 pelmardesk\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "tunnel.json absent\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

// A connect interrupted at each step (held there until the signal is sent)
// leaves, by the user's next command (status), no OpenVPN, no runtime file
// and no record: never a tunnel that nothing records. INT, TERM and HUP go to
// the connect's whole process group (Ctrl-C, a group kill, a closed
// terminal), KILL to pelmar alone. Once the helper has written its reply, the
// record is always saved; a client killed outright at that moment cannot
// save it, and its next command stops that tunnel and says so.
void expectNoHiddenTunnel(const char* signal) {
  for (const std::string step : {"portal", "helper", "openvpn-started", "waiting", "reply-written"}) {
    SCOPED_TRACE(step);
    const std::string out = runSandbox("interrupt", signal, {}, step);
    std::string outcome = "outcome: nothing\n";
    if (step == "reply-written")
      outcome = std::string(signal) == "KILL" ? "outcome: stopped\nafter the next connect: openvpn clients 1\n"
                                              : "outcome: recorded\n";
    EXPECT_EQ(out, "$ pelmar login-ui\n[exit 0]\n" + outcome + "openvpn clients 0\nruntime files 0\n");
  }
}

TEST_F(FaultsEndToEnd, InterruptedByCtrlCLeavesNoHiddenTunnel) {
  expectNoHiddenTunnel("INT");
}
TEST_F(FaultsEndToEnd, InterruptedBySigtermLeavesNoHiddenTunnel) {
  expectNoHiddenTunnel("TERM");
}
TEST_F(FaultsEndToEnd, InterruptedByAClosedTerminalLeavesNoHiddenTunnel) {
  expectNoHiddenTunnel("HUP");
}
TEST_F(FaultsEndToEnd, ClientKilledOutrightLeavesNoHiddenTunnel) {
  expectNoHiddenTunnel("KILL");
}

// The helper SIGKILLed at each of its steps, held there (the VPN server frozen,
// so no step can run on into a tunnel that is up): the connect reports it,
// the desktop user can read nothing under /run/pelmar, the helper lock is
// free, no OpenVPN is left (the connect had the helper stop what the dead
// start left), and the next connect succeeds with a single OpenVPN that
// disconnect stops, leaving no runtime secret.
const std::string kAfterHelperKilled =
    "readable by the desktop user 0\n"
    "helper lock free\n"
    "tunnel.json absent\n"
    "openvpn clients 0\n"
    "$ pelmar status\nDisconnected\n[exit 0]\n"
    "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
    "openvpn clients 1\n"
    "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
    "openvpn clients 0\n"
    "runtime files 0\n";

TEST_F(FaultsEndToEnd, HelperKilledAtEachStepLeavesNothingBehind) {
  for (const char* step : {"first-sight", "holding-lock", "runtime-files", "openvpn-started"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(runSandbox("helper-killed", step),
              "$ pelmar login-ui\n[exit 0]\n"
              "$ pelmar connect\npelmar: Linux VPN helper could not start: signal: killed\n[exit 1]\n" +
                  kAfterHelperKilled);
  }
}

// The helper SIGKILLed with its tunnel up and its reply not yet written (held
// in the DNS step by a frozen systemd-resolved): the connect has the helper
// stop that tunnel, which no record reaches, and says so.
TEST_F(FaultsEndToEnd, HelperKilledWithTheTunnelUpBeforeItsReply) {
  EXPECT_EQ(runSandbox("helper-killed", "tunnel-up", {"--push-dns", "--resolved"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nStopped the VPN tunnel to vpn-one that an interrupted connect had started.\n"
            "pelmar: Linux VPN helper could not start: signal: killed\n[exit 1]\n" +
                kAfterHelperKilled);
}

// A connect SIGKILLed after its helper's reply leaves a tunnel that only its
// start note names. A sign-out, a switch that then finds no session, or the
// controller's status is the user's next command: it stops that tunnel, says
// so, and removes the note, so nothing is left for a later command.
TEST_F(FaultsEndToEnd, SignOutSwitchAndControllerSettleAnInterruptedConnect) {
  const std::string left = "$ pelmar login-ui\n[exit 0]\nopenvpn clients 1\nstart note left\n";
  const std::string stopped = "Stopped the VPN tunnel to vpn-one that an interrupted connect had started.\n";
  const std::string after = "start note absent\ntunnel.json absent\nopenvpn clients 0\nruntime files 0\n";
  EXPECT_EQ(runSandbox("note-left", "logout"),
            left + "$ pelmar logout\n" + stopped + "Signed out on this computer\n[exit 0]\n" + after);
  EXPECT_EQ(runSandbox("note-left", "switch"), left + "$ pelmar switch vpn-one\n" + stopped +
                                                   "pelmar: sign in first with: pelmar login\n[exit 1]\n" + after);
  // The controller's status stops it too, and names it in every status (the
  // window says the sentence) until the person's next disconnect.
  const std::string told = R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true,)"
                           R"("stopped_lost":["vpn-one"]}})";
  EXPECT_EQ(runSandbox("note-left", "controller"),
            left + "> status\n" + told + "\n> status\n" + told +
                "\n> disconnect\n"
                R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true}})"
                "\n" +
                after);
}

// sudo SIGKILLed with the tunnel up and the helper's reply not yet written:
// the helper runs on and answers, so the connect records the tunnel; status
// names it, disconnect leaves no OpenVPN, and the next connect runs one.
TEST_F(FaultsEndToEnd, SudoKilledWithTheTunnelUpBeforeTheReply) {
  EXPECT_EQ(runSandbox("sudo-killed", "tunnel-up", {"--push-dns", "--resolved"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "tunnel up, no reply yet\n"
            "$ pelmar connect (its sudo killed)\nConnected to VPN One.\n"
            "tunnel.json 600 pelmardesk\n"
            "openvpn clients 1\n"
            "$ pelmar status\nConnected \xC2\xB7 vpn-one\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "openvpn clients 0\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "openvpn clients 1\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "start note absent\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

// A caller that hands the helper a full standard error and reads it only
// once the helper lock is seen free: the lock is not held for it, the start
// ends as it would (a tunnel up with a DNS warning; a start the VPN server
// refuses, with OpenVPN's reasons), and the helper exits.
TEST_F(FaultsEndToEnd, CallerWithAFullStandardErrorHoldsNoLock) {
  const std::string lock =
      "helper lock held\n"
      "helper lock free, the caller's standard error full and unread\n";
  EXPECT_EQ(runSandbox("stderr-full", "dns-warning", {"--push-dns"}), "$ pelmar login-ui\n[exit 0]\n" + lock +
                                                                          "reply: port and secret\n"
                                                                          "helper exit 0\n"
                                                                          "lost tunnels: {\"stopped\":[\"vpn-one\"]}\n"
                                                                          "openvpn clients 0\n"
                                                                          "runtime files 0\n");
  EXPECT_EQ(runSandbox("stderr-full", "openvpn-reason"), "$ pelmar login-ui\n[exit 0]\n" + lock +
                                                             "reply: b''\n"
                                                             // the server refused the grant
                                                             "helper exit 3\n"
                                                             "openvpn clients 0\n"
                                                             "runtime files 0\n");
}

// The configuration directory full before the launch: the start cannot be
// noted (no temporary file is left), so nothing is launched and no OpenVPN or
// runtime secret is left.
TEST_F(FaultsEndToEnd, FullConfigurationDirectoryStartsNoTunnel) {
  EXPECT_EQ(runSandbox("config-full"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\n"
            "pelmar: write /run/sandbox/home/.config/pelmar/.pelmar-XXXXXX: No space left on device\n[exit 1]\n"
            "profiles session.json \n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

// The OpenVPN client killed, or frozen (its management interface accepts but
// never answers), while the helper waits for it: the helper sees a killed one
// gone at once and gives up on a frozen one after its bound, and no OpenVPN
// (not even the frozen one) or secret is left.
TEST_F(FaultsEndToEnd, OpenVPNKilledOrFrozenDuringTheWaitLeavesNothing) {
  for (const auto& [signal, error] :
       {std::pair<const char*, const char*>{"KILL", "VPN disconnected before it became ready"},
        {"STOP",
         "VPN did not become ready before the helper timed out\n"
         "no connection to the VPN server at 127.0.0.1, UDP port 1194, within 25 s; check the network connection, "
         "or ask your administrator whether that server runs"}}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(runSandbox("openvpn", signal), std::string("$ pelmar login-ui\n[exit 0]\n"
                                                         "$ pelmar connect\npelmar: ") +
                                                 error +
                                                 "\n"
                                                 "pelmar: Linux VPN helper could not start: exit status 1\n[exit 1]\n"
                                                 "tunnel.json absent\n"
                                                 "openvpn clients 0\n"
                                                 "runtime files 0\n");
  }
}

// The portal stops answering between the grant and the helper's own catalog
// fetch: the fetch times out, nothing starts, and once the portal is back the
// next connect works.
TEST_F(FaultsEndToEnd, PortalSilentBeforeTheHelpersCatalogFetch) {
  EXPECT_EQ(runSandbox("portal-stops"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\npelmar: privileged VPN trust check failed: GET "
            "http://127.0.0.1:8080/api/servers/profile-trust: Operation timed out after ~15000 milliseconds with 0 "
            "bytes received\n"
            "pelmar: Linux VPN helper could not start: exit status 1\n[exit 1]\n"
            "tunnel.json absent\n"
            "openvpn clients 0\n"
            "runtime files 0\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n");
}

// Another local user: cannot make /run/pelmar; a runtime directory or helper
// lock that it owns makes the helper refuse to start; with the tunnel and the
// controller running it reads none of the desktop user's files, lists neither
// directory and cannot reach the controller's socket.
TEST_F(FaultsEndToEnd, AnotherLocalUserLearnsNothing) {
  EXPECT_EQ(runSandbox("neighbour"),
            "$ pelmar login-ui\n[exit 0]\n"
            "mkdir: cannot create directory '/run/pelmar': Permission denied\n"
            "$ pelmar connect\npelmar: privileged path is not root-owned: /run/pelmar\n"
            "pelmar: Linux VPN helper could not start: exit status 1\n[exit 1]\n"
            "$ pelmar connect\npelmar: VPN helper lock is not root-owned\n"
            "pelmar: Linux VPN helper could not start: exit status 1\n[exit 1]\n"
            "openvpn clients 0\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "neighbour read 0 of 8 files\n"
            "ls: cannot access '/run/sandbox/home/.config/pelmar': Permission denied\n"
            "ls: cannot open directory '/run/pelmar': Permission denied\n"
            "connect: Permission denied\n"
            "$ pelmar status\nConnected \xC2\xB7 vpn-one\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n");
}

// Another local user squats the management port of a recorded tunnel whose
// OpenVPN died: that listener (not root's) cannot be the tunnel, so status
// says disconnected and disconnect clears the record; it gets no byte.
TEST_F(FaultsEndToEnd, SquattedManagementPortGetsNoPassword) {
  EXPECT_EQ(runSandbox("squat"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "$ pelmar status\nDisconnected \xC2\xB7 vpn-one\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "squatter received 0 bytes\n"
            "tunnel.json absent\n");
}

// Another desktop user with its own portal account and the same sudo rule
// feeds the helper hand-made requests: the victim's profile is unreadable to
// it; its own profile, grant and cookie in the victim's name start an OpenVPN
// that the VPN server refuses (the grant is the attacker's), so the helper
// gives up at once and says why; a cookie it does not hold gets no trust catalog. No OpenVPN and no
// runtime secret is left after either.
TEST_F(FaultsEndToEnd, ForeignHelperRequestGetsNoTunnel) {
  EXPECT_EQ(runSandbox("foreign-request", "", {"--other-user"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "$ pelmar login-ui (mallory)\n[exit 0]\n"
            "cat: /run/sandbox/home/.config/pelmar/profiles/alice/vpn-one.ovpn: Permission denied\n"
            "$ sudo -n /usr/local/bin/pelmar vpn-helper-connect (victim's name, own grant)\n"
            "openvpn: AUTH: Received control message: AUTH_FAILED\n"
            "pelmar: VPN disconnected before it became ready\n[exit 3]\n"
            "openvpn clients 0\n"
            "runtime files 0\n"
            "VPN server refused the sign-in\n"
            "$ sudo -n /usr/local/bin/pelmar vpn-helper-connect (made-up cookie)\n"
            "pelmar: privileged VPN trust check failed: /api/servers/profile-trust: sign in first\n"
            "the portal has ended this session; sign in again with: pelmar login\n"
            "[exit 1]\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

}  // namespace
}  // namespace pelmar
