// Which process is a session's OpenVPN, and what no user can do to a start,
// end to end, as root, inside the private namespaces of sandbox.sh: the
// installed pelmar run by the desktop user (and a second user), real sudo,
// the real helper, real OpenVPN client and server, nftables, resolved, and
// the development portal.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& steps, const std::vector<std::string>& options = {}) {
  return testing::runSteps(options, "identity_steps.sh", steps, std::chrono::seconds(240));
}

class IdentityEndToEnd : public testing::SandboxedTest {};

// An upgrade renames a new /usr/sbin/openvpn over the old one under a running
// tunnel. Five starts by another user later, the tunnel still has its
// directory and guard rule, status and disconnect work, and the package's
// removal stops a tunnel whose program was renamed under it.
TEST_F(IdentityEndToEnd, AProgramRenamedUnderATunnelKeepsItKnown) {
  EXPECT_EQ(runSandbox({"upgrade"}, {"--other-user"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "the first tunnel runs a deleted program\n"
            "$ pelmar login-ui (mallory)\n[exit 0]\n"
            "the other user's cycles that connected and disconnected: 5\n"
            "the first tunnel's directory stays\n"
            "the first tunnel's guard rules 1\n"
            "$ pelmar status\nConnected \xC2\xB7 vpn-one\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "openvpn clients 0\n"
            "$ prerm remove\npelmar: stopping the VPN tunnels Pelmar started\n[exit 0]\n"
            "openvpn clients 0\n");
}

// Another user's OpenVPN started with a session's --config keeps nothing of
// that session alive.
TEST_F(IdentityEndToEnd, AForgedCommandLineKeepsNothingAlive) {
  EXPECT_EQ(runSandbox({"forged"}, {"--other-user"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "the other user's OpenVPN runs with the session's --config\n"
            "cycles that connected and disconnected: 6\n"
            "the forged session's directory is gone\n"
            "the forged session's guard rules 0\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

// Without its control port's guard no tunnel starts, and nothing is left.
TEST_F(IdentityEndToEnd, AFailingNftStopsTheStart) {
  EXPECT_EQ(runSandbox({"nft-fails"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\n"
            "pelmar: cannot guard the VPN control port: nft: exit status 1; the kernel's nf_tables support and the "
            "nftables package are needed\n"
            "pelmar: Linux VPN helper could not start: exit status 1\n[exit 1]\n"
            "tunnel.json absent\n"
            "session directories 0\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

// A reader that holds the reply's pipe locked cannot hold the helper: it
// ends at the reply's deadline with its OpenVPN stopped and its lock free.
TEST_F(IdentityEndToEnd, AHeldPipeCannotWedgeTheHelper) {
  EXPECT_EQ(runSandbox({"held-pipe"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ sudo -n /usr/local/bin/pelmar vpn-helper-connect\n"
            "pelmar: write reply: Connection timed out\n[exit 1]\n"
            "the splice still holds the pipe\n"
            "the helper lock is free\n"
            "openvpn clients 0\n"
            "runtime files 0\n"
            "session directories of the held start 0\n");
}

// sudo killed by its user while the helper runs on: the reply still reaches
// the connect, which records the tunnel; the next connect finds it.
TEST_F(IdentityEndToEnd, AKilledSudoLosesNoTunnel) {
  for (const char* moment : {"helper-running", "openvpn-started", "connected"}) {
    SCOPED_TRACE(moment);
    EXPECT_EQ(runSandbox({"sudo-killed", moment}),
              "$ pelmar login-ui\n[exit 0]\n"
              "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
              "tunnel.json 600 pelmardesk\n"
              "openvpn clients 1\n"
              "$ pelmar connect\npelmar: already connected to vpn-one; disconnect or switch first\n[exit 1]\n"
              "openvpn clients 1\n"
              "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
              "openvpn clients 0\n"
              "runtime files 0\n");
  }
}

// A stop signal while resolved does not answer ends the start like one before the DNS step.
TEST_F(IdentityEndToEnd, AStopSignalDuringTheDNSStepEndsTheStart) {
  EXPECT_EQ(runSandbox({"dns-interrupted"}, {"--push-dns", "--resolved"}),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\n"
            "pelmar: VPN start interrupted by SIGINT\n"
            "pelmar: Linux VPN helper could not start: exit status 1\n[exit 1]\n"
            "tunnel.json absent\n"
            "session directories 0\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

}  // namespace
}  // namespace pelmar
