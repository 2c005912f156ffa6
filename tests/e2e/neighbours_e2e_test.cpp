// A second local uid against the desktop user's tunnel, and the runtime
// directory over many starts, end to end, as root, inside the private
// namespaces of sandbox.sh --other-user (whose network namespace also keeps
// the helper's firewall rules off the machine): the installed pelmar run by
// the desktop user, real sudo, the real helper, real OpenVPN client and
// server, nftables, and the development portal.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& steps, std::vector<std::string> options = {}) {
  options.insert(options.begin(), "--other-user");
  return testing::runSteps(options, "neighbours_steps.sh", steps, std::chrono::seconds(240));
}

class NeighboursEndToEnd : public testing::SandboxedTest {};

// OpenVPN's management interface serves one client at a time and never
// drops a silent one. A second uid that holds connections to it, writes junk
// into them, or opens and closes them in a loop, from before the start to
// after the stop, never gets through: the helper's wait, status, the
// controller and disconnect all work as usual.
TEST_F(NeighboursEndToEnd, AnotherUserCannotHoldTheControlPort) {
  for (const char* kind : {"silent", "garbage", "churn"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(runSandbox({"control-port", kind}),
              "$ pelmar login-ui\n[exit 0]\n"
              "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
              "$ pelmar status\nConnected \xC2\xB7 vpn-one\n[exit 0]\n"
              "> {\"version\":1,\"action\":\"status\"}\n"
              "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,\"server_id\":\"vpn-"
              "one\",\"address\":\"10.8.0.2\"}}\n"
              "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
              "other user connected 0 times; refused yes\n"
              "tunnel.json absent\n"
              "openvpn clients 0\n"
              "runtime files 0\n");
  }
}

// With the development marker, the helper sends the local portal nothing
// (not the cookie) unless root listens on 127.0.0.1:8080; the package's
// postinst warns where the marker exists.
TEST_F(NeighboursEndToEnd, TheLocalPortalMustBeRoots) {
  std::string want =
      "$ postinst configure\n"
      "pelmar: /etc/pelmar/test-origin exists; the VPN helper accepts the development portal "
      "http://127.0.0.1:8080 (remove that file unless this machine is for development)\n[exit 0]\n"
      "$ pelmar login-ui\n[exit 0]\n";
  for (const char* owner : {"4343", "4242", "none"}) {
    want += std::string("listener on 127.0.0.1:8080: uid ") + owner +
            "\n"
            "$ sudo -n /usr/local/bin/pelmar vpn-helper-connect\n"
            "pelmar: local development portal is not root's\n[exit 1]\n"
            "listener received 0 bytes\n"
            "openvpn clients 0\n"
            "runtime files 0\n";
  }
  EXPECT_EQ(runSandbox({"dev-portal"}), want);
}

// /run/pelmar is a tmpfs: after 20 connect and disconnect cycles it holds the
// directories of the last five starts and that of a tunnel still running, and
// the firewall the rules of the running tunnel and of the last start.
TEST_F(NeighboursEndToEnd, ManyStartsLeaveOnlyTheLatestFew) {
  EXPECT_EQ(runSandbox({"many-starts"}, {"--server", "vpn-one:VPN One:1194", "--server", "vpn-two:VPN Two:1195"}),
            "$ pelmar login-ui (mallory)\n[exit 0]\n"
            "$ pelmar connect vpn-two (mallory)\nConnected to VPN Two.\n[exit 0]\n"
            "$ pelmar login-ui\n[exit 0]\n"
            "cycles that connected and disconnected: 20\n"
            "session directories 6\n"
            "with a log 6\n"
            "the running tunnel's directory stays\n"
            "guard rules 2\n"
            "$ pelmar status (mallory)\nConnected \xC2\xB7 vpn-two\n[exit 0]\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

}  // namespace
}  // namespace pelmar
