// Connect, switch, status and disconnect end to end, as root, inside the
// private namespaces of sandbox.sh: the installed pelmar run by an ordinary
// desktop user, real sudo, the real helper, real OpenVPN client and servers,
// and the development portal.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& sandboxOptions, const std::string& scenario) {
  return testing::runSteps(sandboxOptions, "connect_steps.sh", {scenario});
}

class ConnectEndToEnd : public testing::SandboxedTest {};

TEST_F(ConnectEndToEnd, ConnectsToTheOnlyServerAndRefusesASecondConnect) {
  EXPECT_EQ(runSandbox({}, "one-server"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "tunnel.json 600 pelmardesk\n"
            "$ pelmar status\nConnected \xC2\xB7 vpn-one\n[exit 0]\n"
            "$ pelmar connect\npelmar: already connected to vpn-one; disconnect or switch first\n[exit 1]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "tunnel.json absent\n"
            "openvpn clients 0\n"
            "runtime files 0\n"
            "$ pelmar logout\nSigned out on this computer\n[exit 0]\n");
}

TEST_F(ConnectEndToEnd, SwitchesToAnotherServer) {
  EXPECT_EQ(runSandbox({"--server", "office-1:Office VPN:1194", "--server", "lab-2:Lab VPN:1195"}, "two-servers"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect office-1\nConnected to Office VPN.\n[exit 0]\n"
            "tunnel address 10.8.0.2/24 \n"
            "$ pelmar switch lab-2\nConnected to Lab VPN.\n[exit 0]\n"
            "tunnel.json 600 pelmardesk\n"
            "$ pelmar status\nConnected \xC2\xB7 lab-2\n[exit 0]\n"
            "tunnel address 10.9.0.2/24 \n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "tunnel.json absent\n"
            "openvpn clients 0\n"
            "runtime files 0\n"
            "$ pelmar logout\nSigned out on this computer\n[exit 0]\n");
}

}  // namespace
}  // namespace pelmar
