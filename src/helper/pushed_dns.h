#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// The DNS settings a VPN server pushed, as OpenVPN reported them in the
// session's log. The log is written by an OpenVPN that runs as nobody and
// holds what the server sent: everything here is read as hostile text, and
// only checked addresses and names come out.
inline constexpr size_t kMaxPushedDNSServers = 4;
inline constexpr size_t kMaxPushedDomains = 8;
// Enough for a log at the moment of "CONNECTED" (a few KiB); a longer one is
// read only up to here.
inline constexpr size_t kPushedDNSLogLimit = 1 << 20;

struct PushedDNSServer {
  int family = 0;          // AF_INET or AF_INET6
  unsigned char addr[16];  // 4 or 16 bytes used, network order
  std::string text;        // the address as inet_ntop writes it
};

struct PushedDNS {
  std::vector<PushedDNSServer> servers;
  std::vector<std::string> domains;  // checked DNS names, without a final dot
  bool redirectGateway = false;      // the server took the default route
  bool ipv6 = false;                 // the server gave the tunnel IPv6 (ifconfig-ipv6 or route-ipv6)
  std::string device;                // the tun device OpenVPN opened ("" if none seen)
  size_t ignored = 0;                // DNS items left out: invalid, or over a limit

  bool empty() const { return servers.empty() && domains.empty(); }
};

// A DNS name of letters, digits, hyphens and dots: labels of 1 to 63
// characters that neither begin nor end with a hyphen, 253 characters at most.
bool validPushedDomain(std::string_view name);

// Reads OpenVPN's log text: the options of the last complete PUSH_REPLY (its
// "push-continuation" parts joined) and the name of the last tun device it
// opened. Options other than the DNS ones, redirect-gateway and the IPv6 ones are skipped
// without a count; a DNS option whose value fails the checks is counted in
// `ignored` and left out, as is every server or domain past the limits.
PushedDNS parsePushedDNS(std::string_view log);

// The one line for standard error when something was left out, else "".
std::string ignoredDNSLine(const PushedDNS& dns);

}  // namespace pelmar
