// The controller's watch over its tunnel, as root, inside the private
// namespaces of sandbox.sh: `pelmar agent` of an ordinary desktop user with
// real sudo, the real helper and real OpenVPN, a stand-in notification service
// on a private session bus and a stand-in logind on a private system bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::string& scenario, const std::vector<std::string>& options = {}) {
  return testing::runSteps(options, "reconnect_steps.sh", {scenario}, std::chrono::seconds(150));
}

class ReconnectEndToEnd : public testing::SandboxedTest {};

constexpr const char* kConnected =
    "> {\"version\":1,\"action\":\"connect\"}\n"
    "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
    "\"server_id\":\"vpn-one\",\"address\":\"10.8.0.2\"}}\n";

TEST_F(ReconnectEndToEnd, AKilledOpenVPNComesBackWithoutACommand) {
  EXPECT_EQ(runSandbox("killed"), std::string(kConnected) +
                                      "killing the OpenVPN client\n"
                                      "noted: Reconnected to\n"
                                      "$ pelmar status\n"
                                      "Connected \u00b7 vpn-one\n"
                                      "[exit 0]\n"
                                      "openvpn clients 1\n"
                                      "[agent exit 0]\n"
                                      "notifications:\n"
                                      "VPN connection to VPN One lost; reconnecting\n"
                                      "Reconnected to VPN One\n"
                                      "agent output:\n"
                                      "Pelmar controller ready.\n"
                                      "connect vpn-one: connected\n"
                                      "VPN connection to VPN One lost; reconnecting\n"
                                      "Reconnected to VPN One\n");
}

// A healthy tunnel dropped now and then always comes back: seven drops, each
// of a tunnel that held (up 3 s, the held time set to 2 s), are all brought
// back, where a bound on every drop gave up at the seventh.
TEST_F(ReconnectEndToEnd, SevenDropsOfATunnelThatHeldAllComeBack) {
  std::string notes;
  for (int i = 0; i < 7; ++i)
    notes += "VPN connection to VPN One lost; reconnecting\nReconnected to VPN One\n";
  EXPECT_EQ(runSandbox("seven-drops"), std::string(kConnected) +
                                           "drops brought back: 7 of 7\n"
                                           "$ pelmar status\n"
                                           "Connected \u00b7 vpn-one\n"
                                           "[exit 0]\n"
                                           "openvpn clients 1\n"
                                           "[agent exit 0]\n"
                                           "notifications:\n" +
                                           notes +
                                           "agent output:\n"
                                           "Pelmar controller ready.\n"
                                           "connect vpn-one: connected\n" +
                                           notes);
}

// sudo's "-l" answers after 2.5 s, past the probe's bound: no answer is no
// "no", so the controller connects and brings the dropped tunnel back.
TEST_F(ReconnectEndToEnd, ASlowSudoProbeStillReconnects) {
  EXPECT_EQ(runSandbox("slow-sudo"), std::string(kConnected) +
                                         "killing the OpenVPN client\n"
                                         "wake-up\n"
                                         "noted: Reconnected to\n"
                                         "$ pelmar status\n"
                                         "Connected \u00b7 vpn-one\n"
                                         "[exit 0]\n"
                                         "openvpn clients 1\n"
                                         "sudo -l was slow\n"
                                         "[agent exit 0]\n"
                                         "notifications:\n"
                                         "VPN connection to VPN One lost; reconnecting\n"
                                         "Reconnected to VPN One\n"
                                         "agent output:\n"
                                         "Pelmar controller ready.\n"
                                         "connect vpn-one: connected\n"
                                         "VPN connection to VPN One lost; reconnecting\n"
                                         "Reconnected to VPN One\n");
}

// The desktop window asks for the status once a second; whether this user may
// start the helper was learned at the connect, so sixty-one status requests
// start no sudo.
TEST_F(ReconnectEndToEnd, StatusRequestsStartNoSudo) {
  EXPECT_EQ(runSandbox("status-probes"),
            std::string(kConnected) +
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true}}\n"
                "sudo -l runs for 61 status requests: 0\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n");
}

// The window asks for the status once a second: the controller answers from
// the management connection it holds, so neither the requests nor the watch's
// tick start sudo or write to openvpn.log; a terminal's status and disconnect
// borrow the interface meanwhile.
TEST_F(ReconnectEndToEnd, TheWindowsStatusRequestsWriteNothingAndStartNoSudo) {
  EXPECT_EQ(runSandbox("window"),
            std::string(kConnected) +
                "the controller follows the tunnel\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
                "\"server_id\":\"vpn-one\",\"address\":\"10.8.0.2\"}}\n"
                "connected answers: 60 of 60\n"
                "sudo -l runs: 0\n"
                "openvpn.log grew by 0 bytes\n"
                "$ pelmar status\n"
                "Connected \u00b7 vpn-one\n"
                "[exit 0]\n"
                "$ pelmar disconnect\n"
                "Disconnected\n"
                "[exit 0]\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true}}\n"
                "openvpn clients 0\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n");
}

// OpenVPN restarts its connection on its own: the controller follows it back
// up on the connection it holds, and neither starts a tunnel nor says a word.
TEST_F(ReconnectEndToEnd, OpenVPNsOwnRestartIsFollowedNotRepaired) {
  EXPECT_EQ(runSandbox("restarted"),
            std::string(kConnected) +
                "the controller follows the tunnel\n"
                "restarts completed: 1\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
                "\"server_id\":\"vpn-one\",\"address\":\"A\"}}\n"
                "new management connections: 0\n"
                "openvpn clients 1\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n");
}

// A frozen OpenVPN (a suspended computer; here for the few seconds of one
// status) gets words and a next step, and once thawed it is the same tunnel,
// followed again, with nothing started and nothing said.
TEST_F(ReconnectEndToEnd, AFrozenOpenVPNIsToldInWordsAndFollowedOnceThawed) {
  EXPECT_EQ(runSandbox("frozen"),
            std::string(kConnected) +
                "the controller follows the tunnel\n"
                "$ pelmar status\n"
                "pelmar: OpenVPN is not answering (the computer may have just woken up, or it is very busy); try "
                "again in a minute, and if it stays so run: pelmar doctor\n"
                "[exit 1]\n"
                "the controller follows the tunnel\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
                "\"server_id\":\"vpn-one\",\"address\":\"10.8.0.2\"}}\n"
                "openvpn clients 1\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n");
}

// One try of the controller's that the VPN server refused, in its output.
const std::string kRefused =
    "openvpn: AUTH: Received control message: AUTH_FAILED\npelmar: VPN disconnected before it became ready\n";

// While the controller waits between tries, pelmar status keeps its line
// and adds the controller's; once the tunnel is back, the line alone.
TEST_F(ReconnectEndToEnd, StatusSaysTheControllerIsReconnecting) {
  EXPECT_EQ(runSandbox("held"), std::string(kConnected) +
                                    "killing the OpenVPN client\n"
                                    "$ pelmar status\n"
                                    "Disconnected \u00b7 vpn-one\n"
                                    "The controller is reconnecting to VPN One (try 4, next in S s)\n"
                                    "[exit 0]\n"
                                    "noted: Reconnected to\n"
                                    "$ pelmar status\n"
                                    "Connected \u00b7 vpn-one\n"
                                    "[exit 0]\n"
                                    "[agent exit 0]\n"
                                    "notifications:\n"
                                    "VPN connection to VPN One lost; reconnecting\n"
                                    "Reconnected to VPN One\n"
                                    "agent output:\n"
                                    "Pelmar controller ready.\n"
                                    "connect vpn-one: connected\n"
                                    "VPN connection to VPN One lost; reconnecting\n" +
                                    kRefused + kRefused + kRefused + "Reconnected to VPN One\n");
}

TEST_F(ReconnectEndToEnd, NothingComesBackAfterADisconnect) {
  // The wake-up makes the watch look at once, and the window covers a tick
  // and the first pauses: nothing was started, nothing was said. A drop
  // afterwards shows the watch was running through the window.
  EXPECT_EQ(runSandbox("disconnected"),
            std::string(kConnected) +
                "$ pelmar disconnect\n"
                "Disconnected\n"
                "[exit 0]\n"
                "wake-up\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true}}\n"
                "openvpn clients 0\n"
                "tunnel.json absent\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
                "\"server_id\":\"vpn-one\",\"address\":\"10.8.0.2\"}}\n"
                "killing the OpenVPN client\n"
                "noted: Reconnected to\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "VPN connection to VPN One lost; reconnecting\n"
                "Reconnected to VPN One\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n"
                "connect vpn-one: connected\n"
                "VPN connection to VPN One lost; reconnecting\n"
                "Reconnected to VPN One\n");
}

TEST_F(ReconnectEndToEnd, AWakeUpNudgesAnOpenVPNThatHangsOnReconnecting) {
  if (::testing::Test::IsSkipped()) return;
  // Only the wake-up arms the nudge, so the client's second restart proves
  // that the watch heard PrepareForSleep(false) on the system bus.
  EXPECT_EQ(runSandbox("woken"), std::string(kConnected) +
                                     "VPN server frozen; the client restarts\n"
                                     "wake-up\n"
                                     "client restarts 2\n"
                                     "VPN server resumed\n"
                                     "$ pelmar status\n"
                                     "Connected \u00b7 vpn-one\n"
                                     "[exit 0]\n"
                                     "openvpn clients 1\n"
                                     "[agent exit 0]\n"
                                     "notifications:\n"
                                     "agent output:\n"
                                     "Pelmar controller ready.\n"
                                     "connect vpn-one: connected\n");
}

TEST_F(ReconnectEndToEnd, AServerStoppedPastPingRestartIsReachedAgain) {
  if (::testing::Test::IsSkipped()) return;
  // The server's keepalive makes the client notice the silence and restart;
  // its second connection proves it reached the restarted server. OpenVPN
  // never exited, so the watch had nothing to bring back or say.
  EXPECT_EQ(runSandbox("server-restarted", {"--keepalive"}), std::string(kConnected) +
                                                                 "VPN server stopped\n"
                                                                 "VPN server started again\n"
                                                                 "$ pelmar status\n"
                                                                 "Connected \u00b7 vpn-one\n"
                                                                 "[exit 0]\n"
                                                                 "openvpn clients 1\n"
                                                                 "client restarts on ping-restart 1\n"
                                                                 "client connections 2\n"
                                                                 "[agent exit 0]\n"
                                                                 "notifications:\n"
                                                                 "agent output:\n"
                                                                 "Pelmar controller ready.\n"
                                                                 "connect vpn-one: connected\n");
}

TEST_F(ReconnectEndToEnd, TurnedOffInTheControllersEnvironment) {
  EXPECT_EQ(runSandbox("turned-off"),
            std::string(kConnected) +
                "killing the OpenVPN client\n"
                "wake-up\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true,"
                "\"server_id\":\"vpn-one\"}}\n"
                "openvpn clients 0\n"
                "tunnel.json 600 pelmardesk\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n");
}

TEST_F(ReconnectEndToEnd, AnExpiredSignInIsToldAndNotUsed) {
  EXPECT_EQ(runSandbox("expired"),
            std::string(kConnected) +
                "wake-up\n"
                "noted: Your VPN sign-in expires at\n"
                "the expiry time is the saved one\n"
                "killing the OpenVPN client\n"
                "noted: Could not reconnect\n"
                "> {\"version\":1,\"action\":\"status\"}\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":false,"
                "\"server_id\":\"vpn-one\"}}\n"
                "openvpn clients 0\n"
                "tunnel.json 600 pelmardesk\n"
                "[agent exit 0]\n"
                "notifications:\n"
                "Your VPN sign-in expires at HH:MM; sign in again to stay connected\n"
                "Could not reconnect to vpn-one: session expired; run: pelmar login\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect vpn-one: connected\n"
                "Your VPN sign-in expires at HH:MM; sign in again to stay connected\n"
                "Could not reconnect to vpn-one: session expired; run: pelmar login\n");
}

}  // namespace
}  // namespace pelmar
