// The first ordinary failures a desktop user meets, end to end, as root,
// inside the private namespaces of sandbox.sh (real sudo, the real helper,
// real OpenVPN, the development portal): each text names its case and the one
// next step, and taking that step gets the user going.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& sandboxOptions, const std::string& scenario) {
  return testing::runSteps(sandboxOptions, "recovery_steps.sh", {scenario});
}

class RecoveryEndToEnd : public testing::SandboxedTest {};

// A connect that works, and the disconnect after it.
const std::string kUpAndDown =
    "$ pelmar connect vpn-one\nConnected to VPN One.\n[exit 0]\n$ pelmar disconnect\nDisconnected\n[exit 0]\n";

TEST_F(RecoveryEndToEnd, NamesWhatStopsTheHelperBeforeEnrolling) {
  EXPECT_EQ(
      runSandbox({}, "access"),
      "$ pelmar login-ui\n"
      "[exit 0]\n"
      "# no sudo rule, and no group pelmar: the package is missing\n"
      "$ pelmar connect vpn-one\n"
      "pelmar: you may not start the VPN helper: the group pelmar does not exist, so no sudo rule is installed; ask "
      "your administrator to install the pelmar package\n"
      "[exit 1]\n"
      "profile absent\n"
      "# the group and its rule exist, the user is not in the group\n"
      "$ pelmar connect vpn-one\n"
      "pelmar: you may not start the VPN helper: ask your administrator to add you to the group pelmar, then log in to "
      "the desktop again\n"
      "[exit 1]\n"
      "# the user was added after this login: sudo reads the group's members, so the helper starts\n" +
          kUpAndDown +
          "# this login is in the group, but the rule names someone else\n"
          "$ pelmar connect vpn-one (in the group pelmar)\n"
          // Enrolled by then: sudo itself runs and speaks first.
          "sudo: a password is required\n"
          "pelmar: you may not start the VPN helper: this login is in the group pelmar, but the sudo rule does not "
          "admit "
          "it; ask your administrator to restore the rule with: sudo dpkg-reconfigure pelmar\n"
          "[exit 1]\n"
          "# the rule deleted\n"
          "$ pelmar connect vpn-one (in the group pelmar)\n"
          // Enrolled by then: sudo itself runs and speaks first.
          "sudo: a password is required\n"
          "pelmar: you may not start the VPN helper: the sudo rule /etc/sudoers.d/pelmar is missing; ask your "
          "administrator to restore it with: sudo dpkg-reconfigure pelmar\n"
          "[exit 1]\n"
          "profile present\n"
          "# OpenVPN not installed (a private empty /usr/sbin)\n"
          "$ pelmar connect vpn-one\n"
          "pelmar: OpenVPN is not installed at /usr/sbin/openvpn; ask your administrator to install the package "
          "openvpn\n"
          "[exit 1]\n"
          "profile present\n"
          "# the device revoked at the portal\n" +
          kUpAndDown +
          "revoke 200\n"
          "$ pelmar connect vpn-one\n"
          "pelmar: /api/devices/N/grant: device is revoked\n"
          "the portal refuses connections for this computer's device for vpn-one (revoked or not approved); contact "
          "your "
          "administrator\n"
          "[exit 1]\n");
}

TEST_F(RecoveryEndToEnd, ARebuiltPortalNeedsOneRemoveDevice) {
  EXPECT_EQ(runSandbox({}, "portal-rebuilt"),
            "$ pelmar login-ui\n"
            "[exit 0]\n" +
                kUpAndDown +
                "# the portal rebuilt: new CA, no devices, no sessions\n"
                "$ pelmar doctor\n"
                "\u2717 The portal has ended the session of alice; sign in again with: pelmar login\n"
                "$ pelmar servers\n"
                "pelmar: /api/servers: sign in first\n"
                "the portal has ended this session; sign in again with: pelmar login\n"
                "[exit 1]\n"
                "$ pelmar login-ui\n"
                "[exit 0]\n"
                "$ pelmar connect vpn-one\n"
                "pelmar: profile is not issued for an approved Pelmar server\n"
                "this computer's saved profile for vpn-one no longer matches the portal; run: pelmar remove-device "
                "vpn-one, then connect again\n"
                "[exit 1]\n"
                "profile present\n"
                "$ pelmar remove-device vpn-one\n"
                "Removed this computer's device for vpn-one.\n"
                "[exit 0]\n"
                "profile absent\n" +
                kUpAndDown);
}

TEST_F(RecoveryEndToEnd, TheControllerIgnoresStraySignalsAndEndsWithItsProgram) {
  EXPECT_EQ(runSandbox({"--no-vpn-server"}, "controller"),
            "# stray signals\n"
            "> {\"version\":1,\"action\":\"status\"}\n"
            "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":false}}\n"
            "# the program replaced, as a package upgrade does (a new file renamed over it)\n"
            "[agent exit 1]\n"
            "agent.sock absent\n"
            "Pelmar controller ready.\n"
            "pelmar: Pelmar was replaced by a new version; this controller stops so that the new one starts\n"
            "# the program removed\n"
            "[agent exit 0]\n"
            "agent.sock absent\n"
            "Pelmar controller ready.\n");
}

// A server that never answers: the helper waits its 25 s, then says which
// server did not answer and for how long. No tunnel is left recorded.
TEST_F(RecoveryEndToEnd, ASilentServerIsNamedWithItsWait) {
  EXPECT_EQ(runSandbox({"--no-vpn-server"}, "unreachable"),
            "$ pelmar login-ui\n"
            "[exit 0]\n"
            "# a VPN server that never answers (UDP read and dropped)\n"
            "$ pelmar connect vpn-one\n"
            "pelmar: VPN did not become ready before the helper timed out\n"
            "no connection to the VPN server at 127.0.0.1, UDP port 1194, within 25 s; check the network connection, "
            "or ask your administrator whether that server runs\n"
            "pelmar: Linux VPN helper could not start: exit status 1\n"
            "[exit 1]\n"
            "tunnel.json absent\n");
}

// The journal (a stand-in at its native socket in the sandbox's /run) hears
// the helper's start, the stop, and a refused start with OpenVPN's reason, the
// same lines the user is shown, and never a secret.
TEST_F(RecoveryEndToEnd, TheJournalHearsStartsStopsAndReasons) {
  EXPECT_EQ(runSandbox({}, "journal"),
            "$ pelmar login-ui\n"
            "[exit 0]\n" +
                kUpAndDown +
                "# the VPN server refuses the sign-in\n"
                "$ pelmar connect vpn-one\n"
                "openvpn: AUTH: Received control message: AUTH_FAILED\n"
                "pelmar: VPN disconnected before it became ready\n"
                "pelmar: the VPN server refused this device's connection grant; run: pelmar doctor, which checks this "
                "device at the portal; if it is active there, ask your administrator to check that the VPN server can "
                "reach the portal\n"
                "[exit 1]\n"
                "journal (pelmar, uid 0): 6 VPN tunnel to vpn-one for alice (device-N, uid 4242) started (OpenVPN PID "
                "N)\n"
                "journal (pelmar, uid 4242): 6 VPN tunnel to vpn-one stopped\n"
                "journal (pelmar, uid 0): 4 openvpn: AUTH: Received control message: AUTH_FAILED\n"
                "journal (pelmar, uid 0): 3 VPN tunnel to vpn-one for alice (device-N, uid 4242) did not start: VPN "
                "disconnected before it became ready\n"
                "# secret probe\n"
                "secrets 4\n");
}

}  // namespace
}  // namespace pelmar
