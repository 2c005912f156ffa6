// The DNS settings a VPN server pushes, end to end, as root, inside the
// private namespaces of sandbox.sh: a real OpenVPN server pushing a DNS server
// and a domain, a DNS responder behind it that knows one name, and
// systemd-resolved on a private system bus; the installed pelmar run by an
// ordinary desktop user through real sudo and the real helper.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& sandboxOptions, const std::string& scenario) {
  return testing::runSteps(sandboxOptions, "dns_steps.sh", {scenario});
}

class DNSEndToEnd : public testing::SandboxedTest {};

TEST_F(DNSEndToEnd, PushedDomainResolvesThroughTheTunnelWhileItIsUp) {
  EXPECT_EQ(runSandbox({"--push-dns", "--resolved"}, "resolved"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar doctor\n"
            "\u2713 systemd-resolved runs: DNS servers a VPN server pushes are applied\n"
            "$ resolvectl query intranet.corp.example\n"
            "intranet.corp.example: resolve call failed: No appropriate name servers or networks for name found\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "dns:  10.8.0.1\n"
            "domain:  ~corp.example\n"
            "default route:  no\n"
            "$ resolvectl query intranet.corp.example\n"
            "intranet.corp.example: 10.8.0.1\n"
            "$ resolvectl query other.corp.example\n"
            "other.corp.example: Name 'other.corp.example' not found\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "$ resolvectl query intranet.corp.example\n"
            "intranet.corp.example: resolve call failed: No appropriate name servers or networks for name found\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

// On a full tunnel the tunnel's link takes every name ("~."): while it is
// up, no query goes to the DNS server of another link that is a default
// route for names; once it is down, they do again.
TEST_F(DNSEndToEnd, AFullTunnelTakesEveryName) {
  EXPECT_EQ(runSandbox({"--push-dns", "--resolved", "--server-conf", "push \"redirect-gateway def1\""}, "full-tunnel"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
            "dns:  10.8.0.1\n"
            "domain:  ~corp.example ~.\n"
            "default route:  yes\n"
            "$ resolvectl query intranet.corp.example\n"
            "intranet.corp.example: 10.8.0.1\n"
            "queries to the LAN's server: none\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "queries to the LAN's server after the tunnel: some\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

TEST_F(DNSEndToEnd, WithoutResolvedTheConnectSucceedsWithOneLine) {
  EXPECT_EQ(runSandbox({"--push-dns"}, "no-resolved"),
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar doctor\n"
            "! systemd-resolved is not running, so DNS servers a VPN server pushes are not applied; ask your "
            "administrator to install the package systemd-resolved if the VPN's names do not resolve\n"
            "$ pelmar connect\n"
            "DNS servers from the VPN were not applied: systemd-resolved is not running\n"
            "Connected to VPN One.\n[exit 0]\n"
            "$ pelmar status\nConnected \xC2\xB7 vpn-one\n[exit 0]\n"
            "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
            "openvpn clients 0\n"
            "runtime files 0\n");
}

}  // namespace
}  // namespace pelmar
