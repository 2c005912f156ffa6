// Faults during a connect, end to end, as root, inside the private namespaces
// of sandbox.sh: the installed pelmar run by the desktop user, real sudo, the
// real helper, real OpenVPN client and server, and the development portal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::string& scenario) {
  const testing::ProcessResult r =
      testing::runProcess(PELMAR_E2E_DIR "/sandbox.sh", {"--", PELMAR_E2E_DIR "/faults_steps.sh", scenario},
                          {.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PELMAR_BIN_DIR=" PELMAR_BIN_DIR},
                           .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class FaultsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (private namespaces, sudo, OpenVPN)";
  }
};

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

}  // namespace
}  // namespace pelmar
