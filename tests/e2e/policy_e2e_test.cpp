// The administrator's lockdown end to end, as root, inside the private
// namespaces of sandbox.sh (whose network namespace keeps every table off the
// machine): the installed pelmar, real nft, sudo, the helper, OpenVPN client
// and server, and the development portal; probes run as the desktop user.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& steps, const std::vector<std::string>& options = {}) {
  return testing::runSteps(options, "policy_steps.sh", steps, std::chrono::seconds(240));
}

class PolicyEndToEnd : public testing::SandboxedTest {};

// The desktop user's probes: TCP and UDP over IPv4 and IPv6 and ICMP to an
// address nothing allows, then TCP to the allowed 192.0.2.7 port 80; and
// what of them left on the uplink.
std::string probes(const char* udp4, const char* icmp, const char* udp6, int left4, int left6) {
  return std::string("tcp 192.0.2.9 443: no answer\n") + "udp 192.0.2.9 53: " + udp4 + "\n" +
         "icmp 192.0.2.9 0: " + icmp + "\n" + "tcp 2001:db8::9 443: no answer\n" + "udp 2001:db8::9 53: " + udp6 +
         "\n" + "tcp 192.0.2.7 80: no answer\n" + "left to ip daddr 192.0.2.0/24: " + std::to_string(left4) + "\n" +
         "left to ip6 daddr 2001:db8::/64: " + std::to_string(left6) + "\n";
}
constexpr const char* kDropped = "Operation not permitted";

// Loaded by root alone, the rules let out only the allow-list; a policy
// that is refused keeps them; lockdown off removes them; allow-lan and an
// IPv6 allow line let their traffic out; the captive-portal exception lets
// DNS and web traffic out only where the policy allows it, until a reload.
TEST_F(PolicyEndToEnd, LockdownDropsAllButTheAllowList) {
  EXPECT_EQ(runSandbox({"enforce"}),
            "# without rules\n" + probes("sent", "sent", "sent", 4, 2) +
                "$ pelmar lockdown-load\npelmar: lockdown-load requires root\n[exit 1]\n"
                "# pelmar lockdown-load\nlockdown on\n[exit 0]\n"
                "table: input drop output drop forward drop \n" +
                probes(kDropped, kDropped, kDropped, 1, 0) +
                "# pelmar lockdown-load\npelmar: /etc/pelmar/policy.conf:2: unknown key \"lockdwn\"\n[exit 1]\n"
                "# pelmar lockdown-load\npelmar: /etc/pelmar/policy.conf is writable by group or others; only root "
                "may change the policy\n[exit 1]\n"
                "rules unchanged\n" +
                probes(kDropped, kDropped, kDropped, 1, 0) +
                "# pelmar lockdown-load\nlockdown off\n[exit 0]\n"
                "table: none\n"
                "# pelmar lockdown-load\nlockdown on\n[exit 0]\n"
                "tcp 192.0.2.9 443: no answer\n"
                "udp 2001:db8::9 53: sent\n"
                "tcp 2001:db8::9 443: no answer\n"
                "left to ip daddr 192.0.2.0/24: 0\n"
                "left to ip6 daddr 2001:db8::/64: 1\n"
                "# pelmar lockdown-load\nlockdown on\n[exit 0]\n"
                "$ pelmar captive-portal\npelmar: the administrator's policy allows no captive-portal exception\n"
                "[exit 1]\n"
                "# pelmar lockdown-load\nlockdown on\n[exit 0]\n"
                "$ pelmar captive-portal\nDNS and web traffic may leave outside the VPN for 5 minutes, so that this "
                "network's sign-in page can be reached.\n[exit 0]\n"
                "tcp 192.0.2.9 443: no answer\n"
                "udp 192.0.2.9 53: sent\n"
                "tcp 192.0.2.9 22: no answer\n"
                "udp 192.0.2.9 123: Operation not permitted\n"
                "left to ip daddr 192.0.2.0/24: 2\n"
                "left to ip6 daddr 2001:db8::/64: 0\n"
                "# pelmar lockdown-load\nlockdown on\n[exit 0]\n"
                "tcp 192.0.2.9 443: no answer\n"
                "left to ip daddr 192.0.2.0/24: 0\n"
                "left to ip6 daddr 2001:db8::/64: 0\n");
}

// The first tunnel start loads the rules the policy asks for and lets its
// endpoint and tun device through; a killed OpenVPN and a helper killed in
// the middle of a start leave the rules in force, and the next start takes
// out what the dead tunnels left. Status and doctor say that traffic is
// blocked while no tunnel is up, and doctor whether the rules in force
// match the policy.
TEST_F(PolicyEndToEnd, CrashesLeaveLockdownInForce) {
  const std::string blocked = probes(kDropped, kDropped, kDropped, 0, 0);
  const std::string table = "table: input drop output drop forward drop \n";
  const std::string elements =
      "elements: { \"tunN\" comment \"session-X\" }\n"
      "elements: { 127.0.0.1 . udp . 1194 comment \"session-X\" }\n";
  EXPECT_EQ(runSandbox({"crashes"}),
            "table: none\n"
            "$ pelmar doctor\n"
            "\xE2\x9C\x97 The lockdown rules of /etc/pelmar/policy.conf are not in force; ask your administrator to "
            "run: sudo pelmar lockdown-load\n"
            "! Traffic is blocked until the VPN is connected.\n"
            "$ pelmar status\nDisconnected\nTraffic is blocked until the VPN is connected.\n[exit 0]\n"
            "$ pelmar login-ui\n[exit 0]\n"
            "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n" +
                table +
                "$ pelmar doctor\n"
                "\xE2\x9C\x93 Lockdown holds: the rules in force match /etc/pelmar/policy.conf\n" +
                elements + blocked + table + blocked + "helper killed\n" + table + blocked +
                "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n" + elements +
                "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
                "openvpn clients 0\n"
                "runtime files 0\n");
}

// Without lockdown, a full tunnel whose server gives no IPv6 takes IPv6 all
// the same, and it ends there: nothing of an IPv6 probe leaves on the uplink
// while the tunnel is up; the routes go with the tunnel.
TEST_F(PolicyEndToEnd, AFullTunnelWithoutIPv6KeepsIPv6In) {
  const std::string counts = "left to ip daddr 192.0.2.0/24: 0\nleft to ip6 daddr 2001:db8::/64: 0\n";
  EXPECT_EQ(runSandbox({"full-tunnel"}, {"--server-conf", "push \"redirect-gateway def1\""}),
            "udp 2001:db8:5::9 53: sent\n" + counts +
                "left to ip6 daddr 2001:db8:5::/48: 1\n"
                "$ pelmar login-ui\n[exit 0]\n"
                "$ pelmar connect\nConnected to VPN One.\n[exit 0]\n"
                "routes: ::/1 dev tunN proto static metric 1024 pref medium 8000::/1 dev tunN proto static metric 1024 "
                "pref medium \n"
                "udp 2001:db8:5::9 53: sent\n"
                "tcp 2001:db8:5::9 443: no answer\n" +
                counts +
                "left to ip6 daddr 2001:db8:5::/48: 0\n"
                "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
                "routes: \n"
                "udp 2001:db8:5::9 53: sent\n" +
                counts +
                "left to ip6 daddr 2001:db8:5::/48: 1\n"
                "openvpn clients 0\n"
                "runtime files 0\n");
}

}  // namespace
}  // namespace pelmar
