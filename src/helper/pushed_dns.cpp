/*
 * Extracts the DNS servers, search domains, tunnel device and some routing flags from the text of
 * an OpenVPN log. parsePushedDNS reads the whole log first, keeping the options of the last push
 * reply sequence, and only then passes them to a Collector. The Collector validates each value,
 * drops duplicates, enforces the limits and counts what it refuses in ignored, from which
 * ignoredDNSLine makes its message. The options are views into the log text, so that must stay
 * alive during the parse.
 */
#include "helper/pushed_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace pelmar {

namespace {

constexpr std::string_view kPushMarker = "PUSH: Received control message: 'PUSH_REPLY,";
constexpr std::string_view kDevicePrefix = "TUN/TAP device ";
constexpr std::string_view kDeviceSuffix = " opened";

// OpenVPN starts each line of its log with the time ("2026-12-15 10:43:36 "):
// what follows it, or nothing when the line does not begin with marker.
std::optional<std::string_view> afterStamp(std::string_view line, std::string_view marker) {
  // Skips any run of stamp characters without checking its form, so a line with no time also
  // matches. This works because both markers begin with a letter.
  const size_t start = line.find_first_not_of("0123456789-: ");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  if (!line.starts_with(marker)) return std::nullopt;
  line.remove_prefix(marker.size());
  return line;
}

// Empty pieces are dropped, so "a,,b" gives "a" and "b", and callers may use front() and back() on
// a piece unchecked.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(sep, start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool validDeviceName(std::string_view name) {
  // Linux interface names hold at most 15 characters before the terminator, and the kernel refuses
  // "." and ".." as names.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Both names must have passed validPushedDomain. Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61)
// and leaves digits, '-' and '.' as they are, but would also make characters such as '@' and '`'
// equal.
bool sameDomain(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);  // letters only, after the check
         });
}

class Collector {
 public:
  explicit Collector(PushedDNS& out) : out_(out) {}

  void server(std::string_view text) {
    PushedDNSServer s{};
    const std::string copy(text);  // inet_pton wants a terminated string
    if (copy.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET, copy.c_str(), s.addr) == 1) {
      s.family = AF_INET;
    } else if (copy.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, copy.c_str(), s.addr) == 1) {
      s.family = AF_INET6;
    } else {
      ++out_.ignored;
      return;
    }
    char buf[INET6_ADDRSTRLEN];
    // Writing the parsed address back gives one standard spelling, so two spellings of the same
    // IPv6 address are found to be duplicates below.
    s.text = ::inet_ntop(s.family, s.addr, buf, sizeof buf);
    // Duplicates are looked for before the limit is checked, so repeating a known server when the
    // list is full does not count as ignored.
    for (const auto& have : out_.servers) {
      if (have.text == s.text) return;
    }
    if (out_.servers.size() >= kMaxPushedDNSServers) {
      ++out_.ignored;
      return;
    }
    out_.servers.push_back(std::move(s));
  }

  void domain(std::string_view name) {
    // One final dot, the mark of a fully qualified name, is removed. A lone "." is kept and then
    // refused by the check.
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    if (!validPushedDomain(name)) {
      ++out_.ignored;
      return;
    }
    for (const auto& have : out_.domains) {
      if (sameDomain(have, name)) return;
    }
    if (out_.domains.size() >= kMaxPushedDomains) {
      ++out_.ignored;
      return;
    }
    out_.domains.emplace_back(name);
  }

  // One pushed option, split at spaces.
  void option(const std::vector<std::string_view>& w) {
    if (w.empty()) return;
    if (w[0] == "redirect-gateway") {
      out_.redirectGateway = true;
    } else if (w[0] == "ifconfig-ipv6" || w[0] == "route-ipv6") {
      out_.ipv6 = true;
    } else if (w[0] == "dhcp-option" && w.size() >= 2) {
      const bool dns = w[1] == "DNS" || w[1] == "DNS6";
      const bool domain = w[1] == "DOMAIN" || w[1] == "DOMAIN-SEARCH";
      // Other dhcp-option types are skipped without being counted, as they are not DNS settings
      // handled here.
      if (!dns && !domain) return;
      if (w.size() != 3) {
        ++out_.ignored;
        return;
      }
      // The local flag domain hides the method of that name, hence this->.
      dns ? server(w[2]) : this->domain(w[2]);
    } else if (w[0] == "dns" && w.size() >= 2) {
      // OpenVPN 2.6: "dns search-domains D...", "dns server N address A...",
      // "dns server N resolve-domains D..."; other dns settings are not ours.
      if (w[1] == "search-domains") {
        if (w.size() == 2) ++out_.ignored;
        for (size_t i = 2; i < w.size(); ++i)
          domain(w[i]);
      } else if (w[1] == "server" && w.size() >= 4 && (w[3] == "address" || w[3] == "resolve-domains")) {
        // A keyword with no value after it counts as one ignored setting. The server number in
        // w[2] is not used: addresses of all servers go into one list, in the order pushed.
        if (w.size() == 4) ++out_.ignored;
        for (size_t i = 4; i < w.size(); ++i)
          w[3] == "address" ? server(w[i]) : domain(w[i]);
      }
    }
  }

 private:
  PushedDNS& out_;
};

}  // namespace

bool validPushedDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : split(name, '.')) {
    // The 63 characters of a label and the 253 of a whole name are the limits of DNS itself.
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  // split() drops empty pieces: refuse a leading dot and ".." here.
  return name.front() != '.' && name.back() != '.' && name.find("..") == std::string_view::npos;
}

PushedDNS parsePushedDNS(std::string_view log) {
  PushedDNS out;
  std::vector<std::string_view> group;  // the options of the last PUSH_REPLY sequence
  bool open = false;                    // the last PUSH_REPLY said more would follow
  for (std::string_view line : split(log, '\n')) {
    if (line.back() == '\r') line.remove_suffix(1);
    if (auto push = afterStamp(line, kPushMarker)) {
      // The message is quoted whole; a line without its closing quote was cut.
      if (push->empty() || push->back() != '\'') continue;
      push->remove_suffix(1);
      // A reply that follows "push-continuation 2" adds to the group, while any other starts a new
      // one. So after a reconnect the options of the earlier connection are dropped, not merged.
      if (!open) group.clear();
      open = false;
      for (std::string_view opt : split(*push, ',')) {
        if (opt == "push-continuation 2") open = true;
        group.push_back(opt);
      }
    } else if (auto device = afterStamp(line, kDevicePrefix)) {
      if (!device->ends_with(kDeviceSuffix)) continue;
      device->remove_suffix(kDeviceSuffix.size());
      // The last valid device line wins, and an invalid name leaves the earlier one in place.
      if (validDeviceName(*device)) out.device = std::string(*device);
    }
  }
  // Collecting waits until the log is read, so that options of a superseded reply neither fill the
  // limits nor add to ignored.
  Collector collect(out);
  for (std::string_view opt : group)
    collect.option(split(opt, ' '));
  return out;
}

std::string ignoredDNSLine(const PushedDNS& dns) {
  if (dns.ignored == 0) return "";
  return std::to_string(dns.ignored) +
         " DNS settings from the VPN were ignored: not a valid address or name, or more than " +
         std::to_string(kMaxPushedDNSServers) + " servers or " + std::to_string(kMaxPushedDomains) + " domains";
}

}  // namespace pelmar
