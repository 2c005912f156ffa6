// Fuzzes the reader of the DNS settings a VPN server pushed, over the text of
// OpenVPN's log. Whatever comes out must be what resolved may be given:
// addresses that inet_pton took and that print back the same, names of
// letters, digits, hyphens and dots, a device name that is a plain interface
// name, and no more than the limits.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/pushed_dns.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  const pelmar::PushedDNS dns = pelmar::parsePushedDNS(log);
  check(dns.servers.size() <= pelmar::kMaxPushedDNSServers);
  check(dns.domains.size() <= pelmar::kMaxPushedDomains);
  for (const auto& s : dns.servers) {
    check(s.family == AF_INET || s.family == AF_INET6);
    unsigned char again[16];
    check(::inet_pton(s.family, s.text.c_str(), again) == 1);
    char buf[INET6_ADDRSTRLEN];
    check(std::string_view(::inet_ntop(s.family, again, buf, sizeof buf)) == s.text);
  }
  for (const auto& d : dns.domains) {
    check(pelmar::validPushedDomain(d));
    for (char c : d)
      check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  check(dns.device.size() <= 15);
  for (char c : dns.device)
    check(c > ' ' && c != '/' && c < 0x7f);
  check(dns.ignored == 0 || !pelmar::ignoredDNSLine(dns).empty());
  return 0;
}
