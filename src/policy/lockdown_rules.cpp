/*
 * Turns a policy into nft script text for the lockdown table, and reads nft's JSON listing of that
 * table back. lockdownChains is the single source of the rules: lockdownLoadScript writes them out
 * and compareLockdown builds them again to judge a listing. Set elements make a round trip, from a
 * listing through lockdownElementsFromListing into the next load script, with the same validity
 * checks in both directions. Nothing here runs nft or keeps state; the functions only take and
 * return values.
 */
#include "policy/lockdown_rules.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace pelmar {

namespace {

// Family and name together, as the scripts write them; an inet table sees IPv4 and IPv6 alike.
const std::string kTable = std::string("inet ") + kLockdownTable;

// The local network, with allow-lan: private and link-local IPv4, link-local
// multicast, unique-local and link-local IPv6.
constexpr const char* kLan4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/24 }";
constexpr const char* kLan6 = "{ fc00::/7, fe80::/10, ff02::/16 }";

// Fills the digits from the right, four bits at a time, so leading zeros stay and the width is
// always 16: 0x1f ends in "001f" after twelve more zeros.
std::string hex64(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4)
    out[static_cast<size_t>(i)] = kDigits[value & 0xf];
  return out;
}

// Tells one policy's rules from another's; not a secret.
std::string digest(const LockdownChains& chains) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::vector<std::string>* chain : {&chains.Input, &chains.Output, &chains.Forward}) {
    for (const std::string& rule : *chain) {
      // The newline marks where a rule ends, so the same characters split differently between two
      // rules give another digest.
      for (const char c : rule + "\n") {
        // Without the cast a negative char would be sign-extended and flip the upper 56 bits as
        // well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
      }
    }
    // Marks the end of a chain: a rule moved from the end of one chain to the start of the next
    // changes the digest.
    hash ^= '|';
  }
  return hex64(hash);
}

// A full-length prefix (32 or 128) is left out, and an empty Proto leaves out the port match,
// which accepts all traffic to the address. A /24 with tcp and 443 ends in "/24 tcp dport 443
// accept".
std::string allowRule(const AllowRule& rule) {
  std::string text = std::string(rule.V6 ? "ip6" : "ip") + " daddr " + rule.Address;
  if (rule.Prefix != (rule.V6 ? 128 : 32)) text += "/" + std::to_string(rule.Prefix);
  if (!rule.Proto.empty()) text += " " + rule.Proto + " dport " + std::to_string(rule.Port);
  return text + " accept";
}

// Escapes nothing, so the text must not hold a quote itself; elementLines checks device and
// session names before they get here.
std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string tunnelElement(const TunnelElement& e) {
  return quoted(e.Device) + " comment " + quoted(e.Session);
}

// The order address, protocol, port must match the type of the endpoints sets in
// lockdownLoadScript.
std::string endpointValue(const EndpointElement& e) {
  return e.Address + " . " + e.Proto + " . " + std::to_string(e.Port);
}

// "add element ..." or "delete element ..." lines for the valid elements.
std::string elementLines(std::string_view verb, const LockdownElements& elements, bool withComments) {
  std::string out;
  for (const TunnelElement& e : elements.Tunnels) {
    // An invalid element is left out rather than written, because nft applies a script as a whole
    // and one bad line would refuse all of it.
    if (!validDeviceName(e.Device) || !validSessionName(e.Session)) continue;
    // A delete needs only the element's key, so its comment is left off.
    out += std::string(verb) + " element " + kTable + " tunnels { " +
           (withComments ? tunnelElement(e) : quoted(e.Device)) + " }\n";
  }
  for (const EndpointElement& e : elements.Endpoints) {
    const std::optional<EndpointElement> checked = endpointElement(e.Address, e.Proto, e.Port, e.Session);
    // A V6 flag that disagrees with the parsed address would put the element into the set of the
    // other family.
    if (!checked || checked->V6 != e.V6) continue;
    out += std::string(verb) + " element " + kTable + (e.V6 ? " endpoints6 { " : " endpoints4 { ") +
           endpointValue(*checked) + (withComments ? " comment " + quoted(e.Session) : "") + " }\n";
  }
  return out;
}

// Null for a missing key and for anything that is not an object, so lookups can be chained over
// unexpected JSON without an exception. The pointer leads into the document and is good only as
// long as that lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type reads as empty, just like a missing one.
std::string stringAt(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// Linux keeps an interface name in 16 bytes with its closing NUL, hence 15. The permitted
// characters leave out quotes, spaces, braces and newlines, which have a meaning in nft text.
bool validDeviceName(std::string_view name) {
  return !name.empty() && name.size() <= 15 &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string_view::npos;
}

bool validSessionName(std::string_view name) {
  constexpr std::string_view kPrefix = "session-";
  // The search starts behind the prefix, whose hyphen would otherwise fail it. "session-a1"
  // passes, while "session-" and "session-a-1" do not; 64 characters in all leave 56 after the
  // prefix.
  return name.starts_with(kPrefix) && name.size() > kPrefix.size() && name.size() <= 64 &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", kPrefix.size()) ==
             std::string_view::npos;
}

std::optional<EndpointElement> endpointElement(std::string_view address, std::string_view proto, int port,
                                               std::string_view session) {
  if ((proto != "udp" && proto != "tcp") || port < 1 || port > 65535 || !validSessionName(session) ||
      address.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  // inet_pton needs a closing NUL, which a string_view does not promise.
  const std::string text(address);
  std::array<unsigned char, 16> raw{};
  EndpointElement out;
  if (::inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
    out.V6 = false;
  } else if (::inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    out.V6 = true;
  } else {
    return std::nullopt;
  }
  // Writing the parsed bytes back gives each address one spelling, so that elements, which are
  // compared as text, are equal when their addresses are.
  std::array<char, INET6_ADDRSTRLEN> normal{};
  ::inet_ntop(out.V6 ? AF_INET6 : AF_INET, raw.data(), normal.data(), normal.size());
  out.Address = normal.data();
  out.Proto = std::string(proto);
  out.Port = port;
  out.Session = std::string(session);
  return out;
}

// The same policy must always give the same rules in the same order, since compareLockdown relies
// on their number and digest. Only the allow lines and allow-lan matter here; a change of server
// or captive-portal minutes leaves the rules as they are.
LockdownChains lockdownChains(const Policy& policy) {
  LockdownChains c;
  c.Input = {
      "iifname \"lo\" accept",
      "iifname @tunnels accept",
      // Replies to what the output chain let out.
      "ct state established,related accept",
      // DHCP and DHCPv6 answers, and IPv6's own link machinery.
      "udp sport 67 udp dport 68 accept",
      "udp sport 547 udp dport 546 accept",
      "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept",
  };
  // The sets named here are declared by lockdownLoadScript and filled separately, so tunnels come
  // and go without a rule changing. The captive rule matches protocol and port for any
  // destination, and nothing at all while its set is empty.
  c.Output = {
      "oifname \"lo\" accept",
      "oifname @tunnels accept",
      "ip daddr . meta l4proto . th dport @endpoints4 accept",
      "ip6 daddr . meta l4proto . th dport @endpoints6 accept",
      "udp sport 68 udp dport 67 accept",
      "udp sport 546 udp dport 547 accept",
      "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
      "mld2-listener-report } accept",
      "meta l4proto . th dport @captive accept",
  };
  for (const AllowRule& rule : policy.Allow)
    c.Output.push_back(allowRule(rule));
  // Matched by source on the way in and by destination on the way out. The forward chain gets no
  // such rule, so containers and virtual machines do not gain the local network.
  if (policy.AllowLan) {
    c.Input.push_back(std::string("ip saddr ") + kLan4 + " accept");
    c.Input.push_back(std::string("ip6 saddr ") + kLan6 + " accept");
    c.Output.push_back(std::string("ip daddr ") + kLan4 + " accept");
    c.Output.push_back(std::string("ip6 daddr ") + kLan6 + " accept");
  }
  // What the machine forwards (containers, virtual machines) goes through a tunnel or nowhere.
  c.Forward = {
      "oifname @tunnels accept",
      "iifname @tunnels ct state established,related accept",
  };
  // The first output rule carries the digest of them all, so a table loaded from another policy shows.
  c.Output.front() += " comment \"policy " + digest(c) + "\"";
  // The digest was computed before the comment was appended, so it covers the bare rules and not
  // itself.
  return c;
}

std::string lockdownLoadScript(const Policy& policy, const LockdownElements& kept) {
  const LockdownChains chains = lockdownChains(policy);
  // Naming the table first creates it if missing, so the delete after it cannot fail on a first
  // load. The sets stand before the chains because the rules refer to them.
  std::string script = "table " + kTable + "\ndelete table " + kTable + "\ntable " + kTable + " {\n" +
                       "  set tunnels { type ifname; }\n" +
                       "  set endpoints4 { type ipv4_addr . inet_proto . inet_service; }\n" +
                       "  set endpoints6 { type ipv6_addr . inet_proto . inet_service; }\n" +
                       "  set captive { type inet_proto . inet_service; flags timeout; }\n";
  // The chain's name doubles as its hook, which compareLockdown expects to find equal.
  const auto chain = [&script](const char* name, const std::vector<std::string>& rules) {
    script += std::string("  chain ") + name + " {\n    type filter hook " + name + " priority filter; policy drop;\n";
    for (const std::string& rule : rules)
      script += "    " + rule + "\n";
    script += "  }\n";
  };
  chain("input", chains.Input);
  chain("output", chains.Output);
  chain("forward", chains.Forward);
  script += "}\n";
  // Being part of the same script, the kept elements take effect together with the new rules, so
  // running tunnels see no moment without them.
  script += elementLines("add", kept, true);
  return script;
}

std::string lockdownRemoveScript() {
  return "table " + kTable + "\ndelete table " + kTable + "\n";
}

std::string lockdownElementsScript(const LockdownElements& remove, const LockdownElements& add) {
  // Deletes come first, so an element in both lists ends up present, with the comment of its new
  // session.
  return elementLines("delete", remove, false) + elementLines("add", add, true);
}

// Each element carries its own timeout, "udp . 53 timeout 5m" for 5 minutes, and the kernel
// removes it when that runs out; no second script has to close the exception.
std::string captiveExceptionScript(int minutes) {
  const std::string timeout = " timeout " + std::to_string(minutes) + "m";
  return "add element " + kTable + " captive { udp . 53" + timeout + ", tcp . 53" + timeout + ", tcp . 80" + timeout +
         ", tcp . 443" + timeout + " }\n";
}

LockdownElements lockdownElementsFromListing(std::string_view listing) {
  LockdownElements out;
  // With exceptions off, malformed text gives a discarded value, for which member returns null,
  // and the result is empty.
  const nlohmann::json doc = nlohmann::json::parse(listing, nullptr, false);
  const nlohmann::json* items = member(doc, "nftables");
  if (items == nullptr || !items->is_array()) return out;
  for (const nlohmann::json& item : *items) {
    const nlohmann::json* set = member(item, "set");
    if (set == nullptr || stringAt(*set, "table") != kLockdownTable) continue;
    const std::string name = stringAt(*set, "name");
    const nlohmann::json* elems = member(*set, "elem");
    if (elems == nullptr || !elems->is_array()) continue;
    for (const nlohmann::json& wrapped : *elems) {
      // Only an element wrapped in an object can carry the comment that names its session; a bare
      // value is skipped.
      const nlohmann::json* elem = member(wrapped, "elem");
      if (elem == nullptr) continue;
      const std::string session = stringAt(*elem, "comment");
      const nlohmann::json* value = member(*elem, "val");
      if (value == nullptr || !validSessionName(session)) continue;
      if (name == "tunnels" && value->is_string()) {
        TunnelElement e{.Device = value->get<std::string>(), .Session = session};
        if (validDeviceName(e.Device)) out.Tunnels.push_back(std::move(e));
        continue;
      }
      if (name != "endpoints4" && name != "endpoints6") continue;
      const nlohmann::json* concat = member(*value, "concat");
      // Number and types of the parts are checked first, because get would throw on a string where
      // it wants a number.
      if (concat == nullptr || !concat->is_array() || concat->size() != 3 || !(*concat)[0].is_string() ||
          !(*concat)[1].is_string() || !(*concat)[2].is_number_integer()) {
        continue;
      }
      const std::optional<EndpointElement> e = endpointElement(
          (*concat)[0].get<std::string>(), (*concat)[1].get<std::string>(), (*concat)[2].get<int>(), session);
      // The set's name and the address must agree on the family.
      if (e && e->V6 == (name == "endpoints6")) out.Endpoints.push_back(*e);
    }
  }
  return out;
}

// The listing shows rules as JSON, not as the text they were loaded from, so they are not compared
// one by one. Hook, drop policy and number of rules are checked for each chain, and the digest in
// the first output rule stands for the wording.
LockdownInForce compareLockdown(std::string_view listing, const Policy& policy) {
  const nlohmann::json doc = nlohmann::json::parse(listing, nullptr, false);
  const nlohmann::json* items = member(doc, "nftables");
  if (items == nullptr || !items->is_array()) return LockdownInForce::Missing;
  const LockdownChains want = lockdownChains(policy);
  const std::vector<std::pair<std::string, const std::vector<std::string>*>> chains = {
      {"input", &want.Input}, {"output", &want.Output}, {"forward", &want.Forward}};
  bool table = false;
  std::vector<size_t> rules(chains.size(), 0);
  std::vector<bool> dropping(chains.size(), false);
  std::string firstOutputComment;
  bool firstOutputSeen = false;
  // Only collects; the verdict comes after the loop, so it does not matter whether a chain is
  // listed before or after its rules.
  for (const nlohmann::json& item : *items) {
    if (const nlohmann::json* t = member(item, "table"); t != nullptr && stringAt(*t, "name") == kLockdownTable)
      table = true;
    for (size_t i = 0; i < chains.size(); ++i) {
      if (const nlohmann::json* chain = member(item, "chain"); chain != nullptr &&
                                                               stringAt(*chain, "table") == kLockdownTable &&
                                                               stringAt(*chain, "name") == chains[i].first)
        dropping[i] = stringAt(*chain, "hook") == chains[i].first && stringAt(*chain, "policy") == "drop";
      if (const nlohmann::json* rule = member(item, "rule"); rule != nullptr &&
                                                             stringAt(*rule, "table") == kLockdownTable &&
                                                             stringAt(*rule, "chain") == chains[i].first) {
        ++rules[i];
        // Only the first output rule carries the digest, so comments on later ones are ignored.
        if (chains[i].first == "output" && !firstOutputSeen) {
          firstOutputSeen = true;
          firstOutputComment = stringAt(*rule, "comment");
        }
      }
    }
  }
  if (!table) return LockdownInForce::Missing;
  for (size_t i = 0; i < chains.size(); ++i) {
    // A chain that was not listed still has dropping false and so differs. With two allow lines
    // and allow-lan, output must have 8 + 2 + 2 = 12 rules and input 6 + 2 = 8.
    if (!dropping[i] || rules[i] != chains[i].second->size()) return LockdownInForce::Differs;
  }
  // Cuts out the text between the quotes: 9 skips the marker, and 10 takes off the marker and the
  // closing quote. This needs the comment to stand last in the rule, as lockdownChains puts it.
  const std::string& first = want.Output.front();
  const std::string wantComment =
      first.substr(first.find("comment \"") + 9, first.size() - first.find("comment \"") - 10);
  return firstOutputComment == wantComment ? LockdownInForce::Matches : LockdownInForce::Differs;
}

}  // namespace pelmar
