// The pushed-DNS reader against OpenVPN log text, genuine and hostile.
#include "helper/pushed_dns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

// One complete log line as the reader expects it: timestamp, marker, quoted reply, newline. The
// options go in unescaped, so a comma inside a value starts a new option, which the injection case
// relies on.
std::string push(const std::string& options) {
  return "2026-12-15 10:43:36 PUSH: Received control message: 'PUSH_REPLY," + options + "'\n";
}
const std::string kOpened = "2026-12-15 10:43:36 TUN/TAP device tun1 opened\n";

// The expected count in `ignored` covers DNS settings that were refused or over the limit.
// Unrelated options and duplicates do not add to it.
struct Case {
  const char* name;
  std::string log;
  std::vector<std::string> servers;
  std::vector<std::string> domains;
  bool redirect;
  size_t ignored;
};

// Gives the addresses in the reader's own spelling, not the log's: 2001:DB8:0:0::53 comes back as
// 2001:db8::53. Expected values must use the normalized form.
std::vector<std::string> texts(const PushedDNS& dns) {
  std::vector<std::string> out;
  for (const auto& s : dns.servers)
    out.push_back(s.text);
  return out;
}

// Each row fixes both what is kept and what is counted, so an entry that is dropped without being
// counted fails as surely as a bad one let through.
TEST(PushedDNS, ReadsOnlyCheckedAddressesAndNames) {
  const std::string many4 =
      "dhcp-option DNS 10.0.0.1,dhcp-option DNS 10.0.0.2,dhcp-option DNS 10.0.0.3,"
      "dhcp-option DNS 10.0.0.4,dhcp-option DNS 10.0.0.5,dhcp-option DNS 10.0.0.6";
  // Ten domains against a limit of eight, so d8 and d9 are ignored. With the two surplus addresses
  // that makes the 4 expected in the oversize case. Each entry ends in a comma, so another option
  // must follow.
  std::string manyDomains;
  for (int i = 0; i < 10; ++i)
    manyDomains += "dhcp-option DOMAIN d" + std::to_string(i) + ".example,";
  // The longest label DNS allows. Alone it is accepted, while 64 letters are refused. Four of them
  // joined by dots make 4 * 63 + 3 = 255 characters, over the 253 a name may have, though each
  // label is valid.
  const std::string label63(63, 'a');
  // Rules that the rows fix beside the limits: a later complete reply replaces an earlier one,
  // unless the earlier one ended in push-continuation 2, which joins the two. A line without its
  // closing quote changes nothing, so the reply before it stands. Names are compared without
  // regard to case and the first spelling is kept. A trailing dot is removed and the name
  // accepted. Pieces split off by an injected comma are unknown options, so they are neither used
  // nor counted.
  const std::vector<Case> cases = {
      {"genuine OpenVPN 2.6 reply",
       push("route-gateway 10.8.0.1,topology subnet,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.example,"
            "ifconfig 10.8.0.2 255.255.255.0,peer-id 0,auth-tokenSESS_ID,cipher AES-256-GCM") +
           kOpened,
       {"10.8.0.1"},
       {"corp.example"},
       false,
       0},
      {"nothing pushed", push("route-gateway 10.8.0.1,topology subnet,ping 10") + kOpened, {}, {}, false, 0},
      {"no push line at all", kOpened, {}, {}, false, 0},
      {"redirect-gateway and IPv6",
       push("redirect-gateway def1 bypass-dhcp,dhcp-option DNS6 fd00::1,dhcp-option DNS 2001:DB8:0:0::53"),
       {"fd00::1", "2001:db8::53"},
       {},
       true,
       0},
      {"OpenVPN 2.6 dns option",
       push("dns server 0 address 10.8.0.1 fd00::1,dns server 0 resolve-domains a.example b.example,"
            "dns search-domains c.example,dns server 0 dnssec yes"),
       {"10.8.0.1", "fd00::1"},
       {"a.example", "b.example", "c.example"},
       false,
       0},
      {"invalid addresses",
       push("dhcp-option DNS 10.8.0.256,dhcp-option DNS 10.8.0,dhcp-option DNS ::1::2,dhcp-option DNS 10.8.0.1:53,"
            "dhcp-option DNS [fd00::1],dhcp-option DNS 0x0a080001,dhcp-option DNS 10.8.0.1 10.8.0.2,"
            "dhcp-option DNS,dhcp-option DNS 10.8.0.9"),
       {"10.8.0.9"},
       {},
       false,
       8},
      {"injected comma splits the option, the rest is not DNS",
       push("dhcp-option DOMAIN corp.example,evil.example,dhcp-option DNS 10.8.0.1,10.9.9.9"),
       {"10.8.0.1"},
       {"corp.example"},
       false,
       0},
      {"quotes, spaces and control characters in names",
       push("dhcp-option DOMAIN \"corp.example\",dhcp-option DOMAIN corp.example\tx,dhcp-option DOMAIN a\x01.example,"
            "dhcp-option DOMAIN a'b.example,dhcp-option DOMAIN a;rm -rf,dhcp-option DOMAIN caf\xc3\xa9.example,"
            "dhcp-option DOMAIN a_b.example,dhcp-option DOMAIN ok.example"),
       {},
       {"ok.example"},
       false,
       7},
      {"malformed names",
       push("dhcp-option DOMAIN .example,dhcp-option DOMAIN a..example,dhcp-option DOMAIN -a.example,"
            "dhcp-option DOMAIN a-.example,dhcp-option DOMAIN " +
            std::string(64, 'a') + ".example,dhcp-option DOMAIN " + label63 + "." + label63 + "." + label63 + "." +
            label63 + ",dhcp-option DOMAIN ~corp.example,dhcp-option DOMAIN x-y.example.,dhcp-option DOMAIN " +
            label63),
       {},
       {"x-y.example", label63},
       false,
       7},
      {"oversize lists keep the first ones",
       push(many4 + "," + manyDomains + "dhcp-option DNS 10.0.0.1"),
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       {"d0.example", "d1.example", "d2.example", "d3.example", "d4.example", "d5.example", "d6.example", "d7.example"},
       false,
       4},
      {"duplicates count once",
       push("dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN Corp.Example,"
            "dhcp-option DOMAIN corp.example"),
       {"10.8.0.1"},
       {"Corp.Example"},
       false,
       0},
      {"a cut line without its closing quote is skipped",
       push("dhcp-option DNS 10.8.0.1") +
           "2026-12-15 10:43:37 PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.9.9.9\n",
       {"10.8.0.1"},
       {},
       false,
       0},
      {"the marker in the middle of a line is not a push",
       "2026-12-15 10:43:36 AUTH: x PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.9.9.9'\n",
       {},
       {},
       false,
       0},
      {"the last reply wins",
       push("dhcp-option DNS 10.9.9.9,dhcp-option DOMAIN old.example") + push("dhcp-option DNS 10.8.0.1"),
       {"10.8.0.1"},
       {},
       false,
       0},
      {"continued replies join",
       push("dhcp-option DNS 10.8.0.1,push-continuation 2") +
           push("dhcp-option DOMAIN corp.example,push-continuation 1"),
       {"10.8.0.1"},
       {"corp.example"},
       false,
       0},
      {"carriage returns and empty options",
       "2026-12-15 10:43:36 PUSH: Received control message: 'PUSH_REPLY,,dhcp-option  DNS  10.8.0.1,,'\r\n",
       {"10.8.0.1"},
       {},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PushedDNS dns = parsePushedDNS(c.log);
    EXPECT_EQ(texts(dns), c.servers);
    EXPECT_EQ(dns.domains, c.domains);
    EXPECT_EQ(dns.redirectGateway, c.redirect);
    EXPECT_EQ(dns.ignored, c.ignored);
  }
}

TEST(PushedDNS, KeepsTheAddressBytes) {
  const PushedDNS dns = parsePushedDNS(push("dhcp-option DNS 10.8.0.1,dhcp-option DNS fd00::1"));
  // Stops the test before the indexing below if an address was dropped.
  ASSERT_EQ(dns.servers.size(), 2u);
  EXPECT_EQ(dns.servers[0].family, AF_INET);
  // An IPv4 address fills the first four bytes, in the order it is written; the family tells a
  // user of the array how many bytes count.
  EXPECT_EQ(std::vector<int>(dns.servers[0].addr, dns.servers[0].addr + 4), (std::vector<int>{10, 8, 0, 1}));
  EXPECT_EQ(dns.servers[1].family, AF_INET6);
  // The first and last of the sixteen bytes show that fd00::1 was expanded in full, with the zeros
  // between them.
  EXPECT_EQ(dns.servers[1].addr[0], 0xfd);
  EXPECT_EQ(dns.servers[1].addr[15], 1);
}

TEST(PushedDNS, TellsWhetherTheTunnelCarriesIPv6) {
  // Redirecting the gateway says nothing about IPv6: with only IPv4 settings pushed, the flag
  // stays false.
  EXPECT_FALSE(
      parsePushedDNS(push("redirect-gateway def1,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0")).ipv6);
  EXPECT_TRUE(parsePushedDNS(push("redirect-gateway def1,ifconfig-ipv6 fd00::2/64 fd00::1")).ipv6);
  // A pushed IPv6 route is enough on its own, without an IPv6 address for the tunnel.
  EXPECT_TRUE(parsePushedDNS(push("route-ipv6 2000::/3")).ipv6);
  EXPECT_FALSE(parsePushedDNS(push("route-ipv6x 2000::/3") + push("redirect-gateway")).ipv6);
}

TEST(PushedDNS, TakesTheLastTunDeviceWithASafeName) {
  EXPECT_EQ(parsePushedDNS(kOpened).device, "tun1");
  // The message must follow the timestamp directly. Other text in front of it, which a log line
  // may quote from elsewhere, names no device.
  EXPECT_EQ(parsePushedDNS("x TUN/TAP device tun1 opened\n").device, "");
  EXPECT_EQ(parsePushedDNS(kOpened + "2026-12-15 10:43:40 TUN/TAP device tun2 opened\n").device, "tun2");
  // A refused name leaves the earlier tun1 in place instead of clearing it. The list covers path
  // parts, a space, a control character, an empty name and one of 21 characters, where Linux
  // allows 15.
  for (const std::string bad : {"../eth0", "tun 1", "tun1\x1b", "averyveryverylongname", "", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parsePushedDNS(kOpened + "2026-12-15 10:43:40 TUN/TAP device " + bad + " opened\n").device, "tun1");
  }
  // Only the "opened" message names a device, so a closing line alone yields none.
  EXPECT_EQ(parsePushedDNS("2026-12-15 10:43:40 TUN/TAP device tun3 closed\n").device, "");
}

TEST(PushedDNS, SaysInOneLineHowManyWereIgnored) {
  // With nothing ignored the line is empty, so a caller can tell from the text alone that there is
  // nothing to report.
  EXPECT_EQ(ignoredDNSLine(parsePushedDNS(push("dhcp-option DNS 10.8.0.1"))), "");
  // "x" is no address and "-a" starts with a hyphen, which makes 2. Servers and domains share one
  // count, and the text names both possible causes because the count does not tell them apart.
  EXPECT_EQ(ignoredDNSLine(parsePushedDNS(push("dhcp-option DNS x,dhcp-option DOMAIN -a"))),
            "2 DNS settings from the VPN were ignored: not a valid address or name, or more than 4 servers or 8 "
            "domains");
}

}  // namespace
}  // namespace pelmar
