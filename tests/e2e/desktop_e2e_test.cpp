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

TEST_F(DesktopEndToEnd, SignsInConnectsSwitchesFollowsAndDisconnectsByKeyboardAndPointer) {
  const std::string shots = PELMAR_DESKTOP_SHOTS;
  const std::string out = testing::runSteps({"--server", "office-1:Office VPN:1194", "--server", "lab-2:Lab VPN:1195"},
                                            "desktop_steps.sh", {shots}, std::chrono::seconds(400));
  EXPECT_EQ(out,
            "started\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed out\n"
            "  sign-in form shown\n"
            "  focus: User name\n"
            // Signed in by keyboard alone; a wrong code first: plain words, the
            // technical text behind Details, the focus back on the emptied field.
            "type alice\n"
            "key Tab\n"
            "type the password\n"
            "key Tab\n"
            "type a wrong code\n"
            "key Return\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed out\n"
            "  message: The portal did not accept this user name, password and code. Type them again.\n"
            "  sign-in form shown\n"
            "  focus: Password\n"
            "  details: /api/login: invalid username, password or authenticator code\n"
            "type the password\n"
            "key Tab\n"
            "type the code\n"
            "key Return\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN\n"
            "  server: Connect to Lab VPN\n"
            "  focus: Connect to Office VPN\n"
            "key Return\n"
            "  state: Connecting to Office VPN… [State mark amber]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connecting to Office VPN (not clickable)\n"
            "  server: Switch to Lab VPN (not clickable)\n"
            "  focus: Cancel\n"
            "  state: Connected to Office VPN [State mark green]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  connection: Connected since HH:MM\n"
            "  connection: Tunnel address 10.8.0.2\n"
            "  server: Connected to Office VPN (not clickable)\n"
            "  server: Switch to Lab VPN\n"
            "  focus: Disconnect\n"
            // One OpenVPN client; three tunnel devices with the two servers'.
            "openvpn clients 1, tun devices 3\n"
            // Switched with the pointer.
            "click Switch to Lab VPN\n"
            "  state: Connected to Lab VPN [State mark green]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  connection: Connected since HH:MM\n"
            "  connection: Tunnel address 10.9.0.2\n"
            "  server: Switch to Office VPN\n"
            "  server: Connected to Lab VPN (not clickable)\n"
            "  focus: Disconnect\n"
            // The controller's own reconnect, followed without a click.
            "the OpenVPN client was killed\n"
            "the window no longer shows the tunnel up\n"
            "the VPN server answers again\n"
            "the window shows the tunnel up again\n"
            "the controller's journal says it reconnected\n"
            // The controller stops with the tunnel up: the tunnel and its Disconnect
            // stay, and Disconnect stops it without the controller.
            "controller stopped (exit 0)\n"
            "  state: Connected to Lab VPN [State mark green]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  connection: Connected since HH:MM\n"
            // The tunnel's address, read without the controller too.
            "  connection: Tunnel address 10.9.0.2\n"
            "  message: The Pelmar controller is not running. You can still disconnect.\n"
            "  server: Switch to Office VPN (not clickable)\n"
            "  server: Connected to Lab VPN (not clickable)\n"
            "  next step: Start the controller\n"
            "  focus: Disconnect\n"
            "key Return\n"
            "  state: The Pelmar controller is not running [State mark red]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  message: Pelmar needs its controller to connect.\n"
            "  server: Connect to Office VPN (not clickable)\n"
            "  server: Connect to Lab VPN (not clickable)\n"
            "  next step: Start the controller\n"
            "  focus: Start the controller\n"
            "openvpn clients 0, tun devices 2\n"
            "click Start the controller\n"
            "  state: The Pelmar controller is not running [State mark red]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  message: The controller could not be started.\n"
            "  server: Connect to Office VPN (not clickable)\n"
            "  server: Connect to Lab VPN (not clickable)\n"
            "  focus: Check this computer\n"
            "  details: systemctl's last line\n"
            "controller started\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN\n"
            "  server: Connect to Lab VPN\n"
            "  focus: Connect to Office VPN\n"
            // The start at sign-in, switched on by its mnemonic.
            "key alt+n\n"
            "  autostart entry: X-GNOME-Autostart-enabled=true, Hidden=false\n"
            // A status area appears: the icon registers, and its menu acts through
            // the same controller; the notifications replace one another, name the
            // desktop entry and offer actions, which act.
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
            "  notice 1 (replaces 1): Connected to Office VPN. [disconnect, default, open] entry=pelmar-desktop\n"
            "notification action disconnect on notice 1\n"
            "  notice 1 (replaces 1): Disconnected from Office VPN. [connect, default, open] entry=pelmar-desktop\n"
            "openvpn clients 0, tun devices 2\n"
            "notification action connect on notice 1\n"
            "  notice 1 (replaces 1): Connected to Office VPN. [disconnect, default, open] entry=pelmar-desktop\n"
            "menu click Disconnect\n"
            "openvpn clients 0, tun devices 2\n"
            // Signed out, the menu offers to sign in, which opens the form.
            "click Sign out\n"
            "  icon: pelmar-desktop-disconnected-symbolic\n"
            "  menu: Disconnected (not clickable)\n"
            "  menu: -\n"
            "  menu: Sign in…\n"
            "  menu: Disconnect (not clickable)\n"
            "  menu: -\n"
            "  menu: Open Pelmar VPN\n"
            "  menu: Quit\n"
            "menu click Sign in…\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed out\n"
            "  sign-in form shown\n"
            "  focus: Password\n"
            "menu click Quit\n"
            "done\n"
            "[driver exit 0]\n"
            "[desktop exit 0]\n"
            // Nothing said, also while there was no status area.
            "desktop output:\n"
            "no typed secret in any file, environment or command line\n"
            // Every program it started, recorded with its whole command line and
            // environment (so the check above covers them too).
            "programs the window started: /usr/bin/systemctl --user start pelmar-agent.service;/usr/local/bin/pelmar "
            "disconnect;/usr/local/bin/pelmar login-ui;/usr/local/bin/pelmar logout;/usr/local/bin/pelmar status "
            "--json\n"
            "controller journal:\n"
            "Pelmar controller ready.\n"
            "connect office-1: connected\n"
            "switch lab-2: connected\n"
            "VPN connection to Lab VPN lost; reconnecting\n"
            "Reconnected to Lab VPN\n"
            "Pelmar controller ready.\n"
            "connect office-1: connected\n"
            "disconnected\n"
            "connect office-1: connected\n"
            "disconnected\n");
  std::ifstream lag(shots + "/reconnect-lag");
  std::stringstream seconds;
  seconds << lag.rdbuf();
  // Measured, not asserted: the window polls once a second.
  ::testing::Test::RecordProperty("reconnect_lag_seconds", seconds.str());
}

// A connect that the VPN server holds (frozen) is cancelled by keyboard: the
// focus is on Cancel while it connects, Return stops it, and no OpenVPN is
// left. A listener on the accessibility bus, as a screen reader, hears the
// state line announce each change.
TEST_F(DesktopEndToEnd, CancelsAHeldConnectByKeyboardAndAnnouncesTheState) {
  const std::string out =
      testing::runSteps({"--server", "office-1:Office VPN:1194", "--server", "lab-2:Lab VPN:1195"}, "desktop_steps.sh",
                        {PELMAR_DESKTOP_SHOTS "-cancel", "x11-cancel"}, std::chrono::seconds(200));
  EXPECT_EQ(out,
            "started\n"
            "type alice\n"
            "key Tab\n"
            "type the password\n"
            "key Tab\n"
            "type 123456\n"
            "key Return\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN\n"
            "  server: Connect to Lab VPN\n"
            "  focus: Connect to Office VPN\n"
            "the VPN server of Office VPN is frozen\n"
            "key Return\n"
            "  state: Connecting to Office VPN… [State mark amber]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connecting to Office VPN (not clickable)\n"
            "  server: Switch to Lab VPN (not clickable)\n"
            "  focus: Cancel\n"
            "key Return\n"
            "  state: Disconnected [State mark grey]\n"
            "  session: Signed in as alice until HH:MM\n"
            "  server: Connect to Office VPN\n"
            "  server: Connect to Lab VPN\n"
            "  focus: Connect to Office VPN\n"
            "the VPN server of Office VPN answers again\n"
            "openvpn clients 0, tun devices 2\n"
            // What a screen reader hears from the connect on, each text once
            // in the order first heard.
            "announced: Connecting to Office VPN…|Disconnecting…|Disconnected\n"
            "done\n"
            "[driver exit 0]\n"
            // Without a status area or a window manager, the window is ended by a signal.
            "[desktop exit 143]\n"
            "desktop output:\n"
            "no typed secret in any file, environment or command line\n"
            "programs the window started: /usr/local/bin/pelmar disconnect;/usr/local/bin/pelmar login-ui\n"
            // The held connect ends at the helper's bound, its tunnel stopped.
            "controller journal:\n"
            "Pelmar controller ready.\n"
            "pelmar: VPN did not become ready before the helper timed out\n"
            "no connection to the VPN server at 127.0.0.1, UDP port 1194, within 25 s; check the network connection, "
            "or ask your administrator whether that server runs\n"
            "connect office-1: Linux VPN helper could not start: exit status 1\n");
}

// The same window under a headless Wayland compositor, in German: signed
// in, connected and disconnected through its accessible actions (the
// compositor offers no keyboard), every text read in the person's language.
TEST_F(DesktopEndToEnd, RunsInGermanUnderAWaylandCompositor) {
  const std::string out =
      testing::runSteps({"--server", "office-1:Office VPN:1194", "--server", "lab-2:Lab VPN:1195"}, "desktop_steps.sh",
                        {PELMAR_DESKTOP_SHOTS "-wayland", "wayland-de"}, std::chrono::seconds(200));
  EXPECT_EQ(out,
            "started\n"
            "  state: Getrennt [Zustandsanzeige grau]\n"
            "  session: Abgemeldet\n"
            "  sign-in form shown\n"
            "click Sign in\n"
            "  state: Getrennt [Zustandsanzeige grau]\n"
            "  session: Angemeldet als alice bis HH:MM\n"
            "  server: Mit Office VPN verbinden\n"
            "  server: Mit Lab VPN verbinden\n"
            "click Connect to Office VPN\n"
            "  state: Verbunden mit Office VPN [Zustandsanzeige grün]\n"
            "  session: Angemeldet als alice bis HH:MM\n"
            "  connection: Verbunden seit HH:MM\n"
            "  connection: Tunnel-Adresse 10.8.0.2\n"
            "  server: Verbunden mit Office VPN (not clickable)\n"
            "  server: Zu Lab VPN wechseln\n"
            "openvpn clients 1, tun devices 3\n"
            "click Disconnect\n"
            "  state: Getrennt [Zustandsanzeige grau]\n"
            "  session: Angemeldet als alice bis HH:MM\n"
            "  server: Mit Office VPN verbinden\n"
            "  server: Mit Lab VPN verbinden\n"
            "openvpn clients 0, tun devices 2\n"
            "done\n"
            "[driver exit 0]\n"
            "[desktop exit 0]\n"
            "desktop output:\n"
            "no typed secret in any file, environment or command line\n"
            "programs the window started: /usr/local/bin/pelmar login-ui\n"
            "controller journal:\n"
            "Pelmar controller ready.\n"
            "connect office-1: connected\n"
            "disconnected\n");
}

}  // namespace
}  // namespace pelmar
