/*
 * Turns Set-Cookie headers into name and value pairs, skipping a malformed header without failing
 * the rest; repeated names are all kept, in order.
 */
#include "portal/set_cookie.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace pelmar {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// RFC 6265 cookie-octets, plus the space and comma that real servers send.
bool isValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::vector<ReplyCookie> replyCookies(const ApiResponse& response) {
  std::vector<ReplyCookie> out;
  for (const Secret& header : response.SetCookies) {
    std::string_view pair = trim(header.view().substr(0, header.view().find(';')));
    // The first '=' splits the pair, so "id=a=b" gives the name "id" and the value "a=b".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(pair.substr(0, eq));
    std::string_view value = trim(pair.substr(eq + 1));
    if (name.empty() || !std::ranges::all_of(name, isHttpTokenChar)) continue;
    // One pair of enclosing quotes is dropped before the character check, which refuses quotes: a
    // lone quote is too short to strip and fails there.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!std::ranges::all_of(value, isValueChar)) continue;
    out.push_back(ReplyCookie{std::string(name), Secret(value)});
  }
  return out;
}

}  // namespace pelmar
