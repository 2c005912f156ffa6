// pelmar-desktop as its user sees it: the real program under a headless X
// server, its widgets driven through the accessibility interface, next to
// the user's real controller, real sudo, the real helper, real OpenVPN and
// the development portal, inside the private namespaces of sandbox.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

class DesktopEndToEnd : public testing::SandboxedTest {};

TEST_F(DesktopEndToEnd, SignsInConnectsSwitchesFollowsAndDisconnectsThroughTheWindow) {
  const std::string shots = PELMAR_DESKTOP_SHOTS;
  const std::string out = testing::runSteps({"--server", "office-1:Office VPN:1194", "--server", "lab-2:Lab VPN:1195"},
                                            "desktop_steps.sh", {shots}, std::chrono::seconds(400));
  EXPECT_EQ(out,
            "started\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed out\n"
            "  sign-in form shown\n"
            // A wrong code: the portal's own refusal, as the command line shows it.
            "click Sign in\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed out\n"
            "  message: Sign-in failed: /api/login: invalid username, password or authenticator code\n"
            "  sign-in form shown\n"
            "click Sign in\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN\n"
            "  server: Connect to Lab VPN\n"
            "click Connect to Office VPN\n"
            "  state: Connecting to Office VPN… [State mark amber]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN (not clickable)\n"
            "  server: Connect to Lab VPN (not clickable)\n"
            "  state: Connected to Office VPN [State mark green]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connected to Office VPN (not clickable)\n"
            "  server: Switch to Lab VPN\n"
            // One OpenVPN client; three tunnel devices with the two servers'.
            "openvpn clients 1, tun devices 3\n"
            "click Switch to Lab VPN\n"
            "  state: Connected to Lab VPN [State mark green]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Switch to Office VPN\n"
            "  server: Connected to Lab VPN (not clickable)\n"
            // The controller's own reconnect, followed without a click.
            "the OpenVPN client was killed\n"
            "the window no longer shows the tunnel up\n"
            "the VPN server answers again\n"
            "the window shows the tunnel up again\n"
            "the controller's journal says it reconnected\n"
            // No controller: said, with how to start it.
            "controller stopped (exit 0)\n"
            "  state: The Pelmar controller is not running [State mark red]\n"
            "  session: Signed in as alice until HH:MM\n"
            "click Start the controller\n"
            "  state: The Pelmar controller is not running [State mark red]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  message: The controller could not be started. Start it with: systemctl --user start "
            "pelmar-agent.service\n"
            "controller started\n"
            "  state: Connected to Lab VPN [State mark green]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Switch to Office VPN\n"
            "  server: Connected to Lab VPN (not clickable)\n"
            "click Disconnect\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN\n"
            "  server: Connect to Lab VPN\n"
            "openvpn clients 0, tun devices 2\n"
            // A status area appears: the icon registers, and its menu acts
            // through the same controller.
            "a status area appears\n"
            "  icon: pelmar-desktop-disconnected-symbolic\n"
            "  menu: Disconnected (not clickable)\n"
            "  menu: -\n"
            "  menu: Connect to Office VPN\n"
            "  menu: Connect to Lab VPN\n"
            "  menu: Disconnect (not clickable)\n"
            "  menu: -\n"
            "  menu: Open Pelmar VPN\n"
            "  menu: Quit\n"
            "menu click Connect to Office VPN\n"
            "  icon: pelmar-desktop-connected-symbolic\n"
            "  menu: Connected to Office VPN (not clickable)\n"
            "  menu: -\n"
            "  menu: Connected to Office VPN (not clickable)\n"
            "  menu: Switch to Lab VPN\n"
            "  menu: Disconnect\n"
            "  menu: -\n"
            "  menu: Open Pelmar VPN\n"
            "  menu: Quit\n"
            "menu click Disconnect\n"
            "openvpn clients 0, tun devices 2\n"
            "menu click Quit\n"
            "done\n"
            "[driver exit 0]\n"
            "[desktop exit 0]\n"
            // Nothing said, also while there was no status area.
            "desktop output:\n"
            "no typed secret in any file, environment or command line\n"
            // Every program it started, recorded with its whole command line
            // and environment (so the check above covers them too).
            "programs the window started: 1 /usr/bin/systemctl --user start pelmar-agent.service;"
            "2 /usr/local/bin/pelmar login-ui\n"
            "controller journal:\n"
            "Pelmar controller ready.\n"
            "connect office-1: connected\n"
            "switch lab-2: connected\n"
            "VPN connection to Lab VPN lost; reconnecting\n"
            "Reconnected to Lab VPN\n"
            "Pelmar controller ready.\n"
            "disconnected\n"
            "connect office-1: connected\n"
            "disconnected\n");
  std::ifstream lag(shots + "/reconnect-lag");
  std::stringstream seconds;
  seconds << lag.rdbuf();
  // Measured, not asserted: the window polls once a second.
  ::testing::Test::RecordProperty("reconnect_lag_seconds", seconds.str());
}

}  // namespace
}  // namespace pelmar
