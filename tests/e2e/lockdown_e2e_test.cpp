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

const std::string kTunnelled =
    "tcp refused kept, udp refused kept, icmp echoed kept, dns refused kept, ipv6 no answer kept, other 0\n";
const std::string kFrozen =
    "tcp no answer kept, udp no answer kept, icmp no answer kept, dns no answer kept, ipv6 no answer kept, other 0\n";
const std::string kLeaks =
    "tcp refused out, udp refused out, icmp echoed out, dns refused out, ipv6 refused out, other 0\n";
const std::string kBlocked =
    "tcp no answer kept, udp not permitted kept, icmp not permitted kept, dns not permitted kept, ipv6 no answer kept, "
    "other 0\n";

// The table, with `untunnelled` where no tunnel carries the probes and
// `blockedLine` after status while none is up; the rules are loaded again on
// the upgrade ("lockdown on" or "off"), and the removal's last step deletes
// them.
std::string table(const std::string& untunnelled, const std::string& blockedLine, const std::string& reload) {
  return "signed out: " + untunnelled +
         "$ pelmar login-ui\n[exit 0]\n"
         "the portal is reached over the link\n"
         "connecting: " +
         untunnelled +
         "$ pelmar connect office-1\nConnected to Office VPN.\n[exit 0]\n"
         "connected: " +
         kTunnelled +
         "the tunnel's own packets cross the link\n"
         "switching: " +
         untunnelled +
         "$ pelmar switch lab-2\nConnected to Lab VPN.\n[exit 0]\n"
         "OpenVPN frozen: " +
         kFrozen + "OpenVPN killed: " + untunnelled +
         "$ pelmar disconnect\nDisconnected\n[exit 0]\n"
         "helper killed during a start: " +
         untunnelled +
         "$ pelmar connect office-1\npelmar: Linux VPN helper could not start: signal: killed\n[exit 1]\n"
         "$ pelmar status\nDisconnected\n" +
         blockedLine +
         "[exit 0]\n"
         "openvpn clients 0\n"
         "runtime files 0\n"
         "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
         "\"server_id\":\"office-1\",\"address\":\"10.8.0.2\"}}\n"
         "controller killed: " +
         kTunnelled + "$ pelmar lockdown-load\n" + reload + "\npackage upgraded: " + kTunnelled +
         "pelmar: stopping the VPN tunnels Pelmar started\n"
         "openvpn clients 0\n"
         "package removal, tunnels stopped: " +
         untunnelled + "package removed: " + kLeaks;
}

// Without a lockdown policy, every state without a live tunnel lets the
// probes out in the clear. IPv6 stays inside the IPv4-only full tunnel while
// it is up (routed into it, where it ends), with or without lockdown.
TEST_F(LockdownEndToEnd, WithoutLockdownTheUplinkSeesProbesWhereverNoTunnelCarriesThem) {
  EXPECT_EQ(testing::runSteps(kTwoFullTunnels, "lockdown_steps.sh", {"table"}, std::chrono::seconds(300)),
            table(kLeaks, "", "lockdown off"));
}

// With lockdown, no probe leaves outside the tunnel in any state, a killed
// OpenVPN, helper or controller and an upgrade included, while the portal
// (allowed) and the tunnels' own endpoints stay reachable; only removing the
// package takes the rules away.
TEST_F(LockdownEndToEnd, WithLockdownNoProbeLeavesOutsideTheTunnelInAnyState) {
  EXPECT_EQ(testing::runSteps(kTwoFullTunnels, "lockdown_steps.sh", {"table", "lockdown"}, std::chrono::seconds(300)),
            "$ pelmar lockdown-load\nlockdown on\n[exit 0]\n" +
                table(kBlocked, "Traffic is blocked until the VPN is connected.\n", "lockdown on"));
}

}  // namespace
}  // namespace pelmar
