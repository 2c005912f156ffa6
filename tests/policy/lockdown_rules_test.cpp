/*
 * Checks the nftables scripts made from a lockdown policy, and the reading back of nft's JSON
 * listing, on strings alone without running nft. A policy becomes chains, and the load script
 * wraps these in a fresh table together with the tunnels and endpoints to keep. Smaller scripts
 * then change set elements without touching the rules. In the other direction a listing yields the
 * elements in force, or a verdict on whether the table still fits the policy. A digest of the
 * policy, carried as a rule comment, links the two directions.
 */
#include "policy/lockdown_rules.h"

#include <gtest/gtest.h>

namespace pelmar::testing {
namespace {

Policy lanPolicy() {
  return Policy{.Lockdown = true,
                .AllowLan = true,
                .Allow = {{.V6 = false, .Address = "192.0.2.10", .Prefix = 32, .Proto = "tcp", .Port = 443},
                          {.V6 = true, .Address = "2001:db8::", .Prefix = 32}}};
}

// The script first declares the table, so that the delete after it also works when none was there,
// and then defines it anew. Deleting the table drops its set elements as well, which is why the
// kept ones are added again at the end.
TEST(LockdownRules, LoadScriptReplacesTheTableInOneGo) {
  // One endpoint of each family, since they go to different sets: the first to endpoints4, the
  // second to endpoints6.
  const LockdownElements kept{
      .Tunnels = {{.Device = "tun0", .Session = "session-a1"}},
      .Endpoints = {{.V6 = false, .Address = "203.0.113.5", .Proto = "udp", .Port = 1194, .Session = "session-a1"},
                    {.V6 = true, .Address = "2001:db8::5", .Proto = "tcp", .Port = 443, .Session = "session-a1"}}};
  const std::string script = lockdownLoadScript(lanPolicy(), kept);
  // The searched text is 16 characters long, hence the first 16; the second is the length of the
  // digest. Taking the digest from the script spares the test a fixed value, while the closing
  // quote expected after it still checks its length.
  const std::string digest = script.substr(script.find("comment \"policy ") + 16, 16);
  // Input accepts established connections but output has no such rule, so an outgoing packet of a
  // connection opened earlier needs a matching rule like any other. Forwarded traffic may leave
  // through a tunnel, and only replies may come back from one. The captive set starts empty, so
  // its rule matches nothing until elements are added.
  EXPECT_EQ(script,
            "table inet pelmar_lockdown\n"
            "delete table inet pelmar_lockdown\n"
            "table inet pelmar_lockdown {\n"
            "  set tunnels { type ifname; }\n"
            "  set endpoints4 { type ipv4_addr . inet_proto . inet_service; }\n"
            "  set endpoints6 { type ipv6_addr . inet_proto . inet_service; }\n"
            "  set captive { type inet_proto . inet_service; flags timeout; }\n"
            "  chain input {\n"
            "    type filter hook input priority filter; policy drop;\n"
            "    iifname \"lo\" accept\n"
            "    iifname @tunnels accept\n"
            "    ct state established,related accept\n"
            "    udp sport 67 udp dport 68 accept\n"
            "    udp sport 547 udp dport 546 accept\n"
            "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n"
            "    ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24 } accept\n"
            "    ip6 saddr { fc00::/7, fe80::/10, ff02::/16 } accept\n"
            "  }\n"
            "  chain output {\n"
            "    type filter hook output priority filter; policy drop;\n"
            "    oifname \"lo\" accept comment \"policy " +
                digest +
                "\"\n"
                "    oifname @tunnels accept\n"
                "    ip daddr . meta l4proto . th dport @endpoints4 accept\n"
                "    ip6 daddr . meta l4proto . th dport @endpoints6 accept\n"
                "    udp sport 68 udp dport 67 accept\n"
                "    udp sport 546 udp dport 547 accept\n"
                "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
                "mld2-listener-report } accept\n"
                "    meta l4proto . th dport @captive accept\n"
                "    ip daddr 192.0.2.10 tcp dport 443 accept\n"
                "    ip6 daddr 2001:db8::/32 accept\n"
                "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24 } accept\n"
                "    ip6 daddr { fc00::/7, fe80::/10, ff02::/16 } accept\n"
                "  }\n"
                "  chain forward {\n"
                "    type filter hook forward priority filter; policy drop;\n"
                "    oifname @tunnels accept\n"
                "    iifname @tunnels ct state established,related accept\n"
                "  }\n"
                "}\n"
                "add element inet pelmar_lockdown tunnels { \"tun0\" comment \"session-a1\" }\n"
                "add element inet pelmar_lockdown endpoints4 { 203.0.113.5 . udp . 1194 comment \"session-a1\" }\n"
                "add element inet pelmar_lockdown endpoints6 { 2001:db8::5 . tcp . 443 comment \"session-a1\" }\n");
  // The digest follows the rules: another policy, another digest; the same one, the same.
  EXPECT_EQ(lockdownChains(lanPolicy()).Output.front(), "oifname \"lo\" accept comment \"policy " + digest + "\"");
  // The first output rule carries the digest, so comparing that one rule compares the digests.
  EXPECT_NE(lockdownChains(Policy{.Lockdown = true}).Output.front(), lockdownChains(lanPolicy()).Output.front());
  // Declares before deleting, as the load script does, so removal also works when the table is not
  // there.
  EXPECT_EQ(lockdownRemoveScript(), "table inet pelmar_lockdown\ndelete table inet pelmar_lockdown\n");
  // The 5 becomes a timeout of 5m on each element, and the kernel drops them by itself when it
  // runs out. This works because the captive set is declared with the timeout flag.
  EXPECT_EQ(captiveExceptionScript(5),
            "add element inet pelmar_lockdown captive { udp . 53 timeout 5m, tcp . 53 timeout 5m, tcp . 80 timeout "
            "5m, tcp . 443 timeout 5m }\n");
}

// Names and addresses are pasted into script text, where a quote or newline could end the string
// and begin another command. Bad entries are dropped one by one and the rest still go in. Of five
// tunnels only tun1 survives: the others have a broken or overlong device name (Linux allows 15
// characters), a quote in the session, or a session of another form. Of five endpoints only the
// first survives, with 2001:DB8:0::7 written as 2001:db8::7; the last fails because its address
// does not fit its family.
TEST(LockdownRules, NothingFromOutsideChangesTheScript) {
  // Invalid elements never reach the script; valid ones are written normalised.
  const LockdownElements add{
      .Tunnels = {{.Device = "tun1", .Session = "session-b2"},
                  {.Device = "tun1\" }\nflush ruleset\n#", .Session = "session-b2"},
                  {.Device = "averyveryverylongname", .Session = "session-b2"},
                  {.Device = "tun2", .Session = "session-b2\" comment"},
                  {.Device = "tun3", .Session = "other-b2"}},
      .Endpoints = {
          {.V6 = true, .Address = "2001:DB8:0::7", .Proto = "udp", .Port = 1194, .Session = "session-b2"},
          {.V6 = false, .Address = "203.0.113.5 . udp . 1 }", .Proto = "udp", .Port = 1, .Session = "session-b2"},
          {.V6 = false, .Address = "203.0.113.6", .Proto = "icmp", .Port = 1, .Session = "session-b2"},
          {.V6 = false, .Address = "203.0.113.7", .Proto = "udp", .Port = 0, .Session = "session-b2"},
          {.V6 = false, .Address = "2001:db8::8", .Proto = "udp", .Port = 1, .Session = "session-b2"}}};
  const LockdownElements remove{
      .Tunnels = {{.Device = "tun0", .Session = "session-a1"}},
      .Endpoints = {{.V6 = false, .Address = "203.0.113.5", .Proto = "udp", .Port = 1194, .Session = "session-a1"}}};
  // Removals come before additions. A delete names just the key, without the session comment, and
  // a set with nothing to change gets no line.
  EXPECT_EQ(lockdownElementsScript(remove, add),
            "delete element inet pelmar_lockdown tunnels { \"tun0\" }\n"
            "delete element inet pelmar_lockdown endpoints4 { 203.0.113.5 . udp . 1194 }\n"
            "add element inet pelmar_lockdown tunnels { \"tun1\" comment \"session-b2\" }\n"
            "add element inet pelmar_lockdown endpoints6 { 2001:db8::7 . udp . 1194 comment \"session-b2\" }\n");
}

// As nft 1.0.6 lists the table (-j), cut to what matters.
constexpr const char* kListing = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
 {"table": {"family": "inet", "name": "pelmar_lockdown", "handle": 3}},
 {"set": {"family": "inet", "name": "tunnels", "table": "pelmar_lockdown", "type": "ifname", "handle": 4,
   "elem": [{"elem": {"val": "tun0", "comment": "session-a1"}}, {"elem": {"val": "tun9"}},
            {"elem": {"val": "bad name", "comment": "session-a1"}}]}},
 {"set": {"family": "inet", "name": "endpoints4", "table": "pelmar_lockdown", "handle": 5,
   "elem": [{"elem": {"val": {"concat": ["203.0.113.5", "udp", 1194]}, "comment": "session-a1"}},
            {"elem": {"val": {"concat": ["2001:db8::1", "udp", 1194]}, "comment": "session-a1"}}]}},
 {"set": {"family": "inet", "name": "endpoints6", "table": "pelmar_lockdown", "handle": 6,
   "elem": [{"elem": {"val": {"concat": ["2001:db8::5", "tcp", 443]}, "comment": "session-c3"}}]}},
 {"set": {"family": "inet", "name": "tunnels", "table": "pelmar", "handle": 7,
   "elem": [{"elem": {"val": "tun5", "comment": "session-a1"}}]}},
 {"chain": {"family": "inet", "table": "pelmar_lockdown", "name": "input", "hook": "input", "policy": "drop"}},
 {"chain": {"family": "inet", "table": "pelmar_lockdown", "name": "output", "hook": "output", "policy": "drop"}},
 {"chain": {"family": "inet", "table": "pelmar_lockdown", "name": "forward", "hook": "forward", "policy": "drop"}}
]})";

// The listing mixes in entries that must be skipped: tun9 has no session comment, "bad name" is no
// device name, an IPv6 address sits in endpoints4, and tun5 belongs to another table.
TEST(LockdownRules, ReadsTheElementsInForce) {
  const LockdownElements want{
      .Tunnels = {{.Device = "tun0", .Session = "session-a1"}},
      .Endpoints = {{.V6 = false, .Address = "203.0.113.5", .Proto = "udp", .Port = 1194, .Session = "session-a1"},
                    {.V6 = true, .Address = "2001:db8::5", .Proto = "tcp", .Port = 443, .Session = "session-c3"}}};
  EXPECT_EQ(lockdownElementsFromListing(kListing), want);
  // Unreadable text gives the same empty result as a table without elements, so a caller cannot
  // tell them apart here.
  EXPECT_EQ(lockdownElementsFromListing("not json"), LockdownElements{});
}

// Each listing differs from the matching one in a single respect where possible, to show what the
// comparison notices.
TEST(LockdownRules, ComparesTheTableInForceWithThePolicy) {
  const Policy policy = lanPolicy();
  const LockdownChains chains = lockdownChains(policy);
  // Builds a listing with the chains, their policies, and one entry per rule that holds at most
  // its comment. The rule expressions are left out, so the match below shows that the comparison
  // does without them.
  const auto listing = [&](const LockdownChains& c, const char* outputPolicy) {
    std::string text = R"({"nftables": [{"table": {"family": "inet", "name": "pelmar_lockdown"}})";
    // The first entry spells out the pair and so fixes the element type to which the two braced
    // ones convert.
    for (const auto& [name, rules] : {std::pair{"input", &c.Input}, {"output", &c.Output}, {"forward", &c.Forward}}) {
      text += std::string(R"(, {"chain": {"table": "pelmar_lockdown", "name": ")") + name + R"(", "hook": ")" + name +
              R"(", "policy": ")" + (std::string(name) == "output" ? outputPolicy : "drop") + R"("}})";
      for (const std::string& rule : *rules) {
        const size_t comment = rule.find("comment \"");
        text += std::string(R"(, {"rule": {"table": "pelmar_lockdown", "chain": ")") + name + "\"";
        // Skips the 9 characters of the opening and drops the closing quote, 10 in all. For the
        // digest rule the text starts at 20 and the rule has 53 characters, leaving 23: "policy "
        // and the 16 of the digest. This relies on the comment ending the rule.
        if (comment != std::string::npos)
          text += R"(, "comment": ")" + rule.substr(comment + 9, rule.size() - comment - 10) + "\"";
        text += "}}";
      }
    }
    return text + "]}";
  };
  EXPECT_EQ(compareLockdown(listing(chains, "drop"), policy), LockdownInForce::Matches);
  // Same rules and digest, but an output chain that lets unmatched packets through.
  EXPECT_EQ(compareLockdown(listing(chains, "accept"), policy), LockdownInForce::Differs);
  EXPECT_EQ(compareLockdown(listing(lockdownChains(Policy{.Lockdown = true}), "drop"), policy),
            LockdownInForce::Differs);
  // The digest stays as it was, so it cannot be the sole test: a rule added behind it must be
  // noticed too.
  LockdownChains extra = chains;
  extra.Output.push_back("accept");
  EXPECT_EQ(compareLockdown(listing(extra, "drop"), policy), LockdownInForce::Differs);
  // Valid JSON without the table and no text at all both count as a missing table, not as a
  // differing one.
  EXPECT_EQ(compareLockdown(R"({"nftables": [{"metainfo": {}}]})", policy), LockdownInForce::Missing);
  EXPECT_EQ(compareLockdown("", policy), LockdownInForce::Missing);
}

}  // namespace
}  // namespace pelmar::testing
