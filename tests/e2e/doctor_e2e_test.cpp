// `pelmar doctor` end to end, as root, inside the private namespaces of
// sandbox.sh: the installed pelmar run by the desktop user with real sudo,
// real OpenVPN, the development portal and a running controller, first on a
// machine set up like the demo's, then with each usual set-up fault.
#include <gtest/gtest.h>

#include "base/build_config.h"
#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

// Lines that must read the same in both full doctor runs below, before sign-in and with the tunnel
// up, so they may hold nothing that signing in or connecting changes. The leading std::string
// makes each + a string concatenation. VERSION is matched literally, so the output has to arrive
// with the installed OpenVPN's number already replaced by that word.
const std::string kMachineChecks =
    std::string("\u2713 Pelmar ") + pelmarVersion + ", built for the portal " + approvedPortalOrigin +
    "\n"
    "\u2713 Pelmar is installed root-owned at /usr/local/bin/pelmar, in directories only root can change\n"
    "\u2713 OpenVPN VERSION is installed at /usr/sbin/openvpn\n"
    "\u2713 sudo lets this user run /usr/local/bin/pelmar vpn-helper-connect without a password\n"
    "\u2713 Test-origin marker /etc/pelmar/test-origin is present: the helper also admits the local test portal "
    "http://127.0.0.1:8080 (PELMAR_PORTAL); production machines must not have it\n"
    "! systemd-resolved is not running, so DNS servers a VPN server pushes are not applied; ask your administrator "
    "to install the package systemd-resolved if the VPN's names do not resolve\n"
    "\u2713 Portal http://127.0.0.1:8080 answers (local development portal, without TLS)\n";
// Has to equal the desktop user's home inside the sandbox, because the expected manifest,
// browser-bridge and controller socket paths are built from it.
constexpr const char* kHome = "/run/sandbox/home";

class DoctorEndToEnd : public testing::SandboxedTest {};

// One script run passes through all the states in sequence and its whole output is compared at
// once, so an extra, missing or reordered line anywhere fails the test. A new fault needs its
// lines at the matching place in the expected text.
TEST_F(DoctorEndToEnd, NamesEveryFaultAndItsNextStep) {
  // No sandbox options are given, in particular no --resolved, which is why the machine checks
  // expect the line about systemd-resolved not running.
  const std::string out = testing::runSteps({}, "doctor_steps.sh");
  // A std::string copy, since a plain character pointer cannot be joined to a literal with +.
  const std::string home = kHome;
  // Per-user manifest paths. The last section expects Chrome still at this one, while Chromium,
  // whose own manifest was removed, is found under /etc/chromium instead.
  const std::string chrome = home + "/.config/google-chrome/NativeMessagingHosts/com.pelmar.access.json";
  const std::string chromium = home + "/.config/chromium/NativeMessagingHosts/com.pelmar.access.json";
  // Ends the line it is appended to, so whatever follows starts a new one.
  const std::string startController = "start it with: systemctl --user enable --now pelmar-agent.service\n";
  const std::string noChromiumManifest = "\u2717 Chromium has no Pelmar native host manifest (" + chromium +
                                         "); run: browser-bridge --install EXTENSION_ID\n";
  const std::string chromeFinds =
      "\u2713 Chrome finds browser-bridge at " + home + "/bin/browser-bridge (" + chrome + ")\n";
  // Left without punctuation or newline because three different endings follow it: no group, user
  // not in the group, and rule file missing.
  const std::string notAllowed = "\u2717 This user may not run /usr/local/bin/pelmar vpn-helper-connect through sudo";
  // In the first run three lines carry a cross (sign-in, controller, Chromium manifest), giving "3
  // checks failed" and exit 1. The "!" line is not counted: it also stands in the second run,
  // which exits 0. After that, each "#" heading is followed only by the lines its fault concerns,
  // not by a full report. TIME, DURATION, device-N and CAUSE are literal words here too, standing
  // where a run's own values would differ.
  EXPECT_EQ(
      out,
      std::string("$ pelmar doctor\n") + kMachineChecks +
          "\u2717 Sign in first with: pelmar login\n"
          "\u2713 No tunnel is recorded\n"
          "\u2717 The controller (pelmar agent) is not running; " +
          startController + noChromiumManifest +
          "pelmar: 3 checks failed\n"
          "[exit 1]\n"
          "# signed in, controller running, bridge registered, tunnel up\n"
          "$ pelmar connect vpn-one\nConnected to VPN One.\n[exit 0]\n"
          "$ pelmar doctor\n" +
          kMachineChecks +
          "\u2713 Signed in as alice; the session expires at TIME (in DURATION)\n"
          "\u2713 This computer's device for vpn-one (device-N) is active at the portal, and its profile matches the "
          "trust catalog\n"
          "\u2713 Tunnel to vpn-one: OpenVPN reports connected\n"
          "\u2713 The controller (pelmar agent) answers on " +
          home + "/.config/pelmar/agent.sock\n" + chromeFinds + "\u2713 Chromium finds browser-bridge at " + home +
          "/bin/browser-bridge (" + chromium +
          ")\n"
          "[exit 0]\n"
          "nothing changed\n"
          "# the sudo rule gone, and no group pelmar; then the group's rule and the group without the user; "
          "then the user added after this login (sudo reads the group's members); then the rule deleted\n" +
          notAllowed +
          ": the group pelmar does not exist, so no sudo rule is installed; ask your administrator to install "
          "the pelmar package\n" +
          notAllowed + "; ask your administrator to add you to the group pelmar, then log in to the desktop again\n" +
          "\u2713 sudo lets this user run /usr/local/bin/pelmar vpn-helper-connect without a password\n" + notAllowed +
          ": the sudo rule /etc/sudoers.d/pelmar is missing; ask your administrator to restore it with: sudo "
          "dpkg-reconfigure pelmar\n"
          "# OpenVPN missing (a private empty /usr/sbin)\n"
          "\u2717 OpenVPN is not installed at /usr/sbin/openvpn; ask your administrator to install the package "
          "openvpn\n"
          "# /usr/local/bin shared with the group staff\n"
          "\u2717 The Pelmar helper at /usr/local/bin/pelmar cannot be trusted: unsafe privileged path: "
          "/usr/local/bin; ask your administrator to make /usr/local/bin owned by root and writable by root only "
          "(chown root:root; chmod go-w)\n"
          "# the portal unreachable\n"
          "\u2717 Portal http://127.0.0.1:9 is not reachable: CAUSE; check the network connection and any proxy "
          "or firewall, then run: pelmar doctor\n"
          "\u2717 Portal changed; run: pelmar login\n"
          "# OpenVPN gone without a stop: a stale record\n"
          "\u2717 The tunnel record for vpn-one is stale: its OpenVPN has stopped; run: pelmar disconnect\n"
          "# the session expired\n"
          "\u2717 Session expired; run: pelmar login\n"
          "# the controller stopped and the manifest removed\n"
          "\u2717 The controller (pelmar agent) is not running; " +
          startController + chromeFinds + noChromiumManifest +
          "# the manifests for every user, from the administrator's command\n" + chromeFinds +
          "\u2713 Chromium finds browser-bridge at /usr/local/bin/browser-bridge "
          "(/etc/chromium/native-messaging-hosts/com.pelmar.access.json)\n");
}

}  // namespace
}  // namespace pelmar
