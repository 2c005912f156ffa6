// What leaves the desktop outside its tunnel, packet by packet, as root,
// inside the private namespaces of sandbox.sh --uplink: the portal and two
// real OpenVPN servers pushing an IPv4-only full tunnel live in a namespace
// of their own behind a veth link, whose ingress counts every packet; the
// desktop user's probes (TCP, UDP, ICMP, a DNS query, IPv6) run in each state
// of the desktop, each state reached by an event the steps control.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

const std::vector<std::string> kTwoFullTunnels = {
    "--uplink",           "--server",      "office-1:Office VPN:1194",      "--server",
    "lab-2:Lab VPN:1195", "--server-conf", "push \"redirect-gateway def1\""};

class LockdownEndToEnd : public testing::SandboxedTest {};

// Without a lockdown policy, everything but a live tunnel lets the probes out
// in the clear, and IPv6 goes around the IPv4-only tunnel even while it is up.
TEST_F(LockdownEndToEnd, WithoutLockdownTheUplinkSeesProbesWhereverNoTunnelCarriesThem) {
  const std::string leaks =
      "tcp refused out, udp refused out, icmp echoed out, dns refused out, ipv6 refused out, other 0\n";
  const std::string tunnelled =
      "tcp refused kept, udp refused kept, icmp echoed kept, dns refused kept, ipv6 refused out, other 0\n";
  EXPECT_EQ(testing::runSteps(kTwoFullTunnels, "lockdown_steps.sh", {"table"}, std::chrono::seconds(300)),
            "signed out: " + leaks +
                "$ pelmar login-ui\n[exit 0]\n"
                "the portal is reached over the link\n"
                "connecting: " +
                leaks +
                "$ pelmar connect office-1\nConnected to Office VPN.\n[exit 0]\n"
                "connected: " +
                tunnelled +
                "the tunnel's own packets cross the link\n"
                "switching: " +
                leaks +
                "$ pelmar switch lab-2\nConnected to Lab VPN.\n[exit 0]\n"
                "OpenVPN frozen: tcp no answer kept, udp no answer kept, icmp no answer kept, dns no answer kept, "
                "ipv6 refused out, other 0\n"
                "OpenVPN killed: " +
                leaks +
                "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
                "helper killed during a start: " +
                leaks +
                "$ pelmar connect office-1\npelmar: Linux VPN helper could not start: signal: killed\n[exit 1]\n"
                "$ pelmar status\nDisconnected\n[exit 0]\n"
                "openvpn clients 0\n"
                "runtime files 0\n"
                "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
                "\"server_id\":\"office-1\"}}\n"
                "controller killed: " +
                tunnelled +
                "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
                "openvpn clients 0\n"
                "runtime files 0\n"
                "$ pelmar logout\nSigned out on this computer\n[exit 0]\n"
                "signed out again: " +
                leaks);
}

}  // namespace
}  // namespace pelmar
