/*
 * Decides which portal origin the client may talk to. The setting, or the approved origin when it
 * is empty, is split by parseURL and then judged by portalOriginFrom. The parser takes more than
 * the rule allows and only flags userinfo, query and fragment, so portalOriginFrom does the
 * refusing. A parse error's own text is dropped there in favour of kOriginRule.
 */
#include "portal/portal_origin.h"

#include <cctype>

#include "base/build_config.h"

namespace pelmar {

namespace {

constexpr const char* kOriginRule = "portal must be an HTTPS origin or a loopback development URL";

bool validHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string ParsedURL::hostname() const {
  // Brackets come first because an IPv6 literal has colons of its own: "[::1]:8080" has its ']' at
  // index 4, so three characters from index 1 give "::1".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  const auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string ParsedURL::recompose() const {
  return scheme + "://" + host + path;
}

Result<ParsedURL> parseURL(std::string_view s) {
  ParsedURL u;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    s = s.substr(0, hash);
  }
  size_t i = 0;
  while (i < s.size() &&
         (std::isalpha(static_cast<unsigned char>(s[i])) ||
          (i > 0 && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')))) {
    ++i;
  }
  // "localhost:8080" passes here with the scheme "localhost"; it then has no "//", so its host
  // stays empty and portalOriginFrom refuses it.
  if (i == 0 || i >= s.size() || s[i] != ':') return fail("missing protocol scheme");
  for (size_t k = 0; k < i; ++k)
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
  s = s.substr(i + 1);
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) != "//") {
    u.path = std::string(s);  // an opaque URL: no authority, so no host
    return u;
  }
  s = s.substr(2);
  const auto slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(s.substr(slash));
  // The last '@' ends the userinfo, so "localhost@other" yields the host "other", not "localhost".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (!validHostChar(c)) return fail("invalid character in host name");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("invalid port after host");
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    // Without brackets one colon at most may appear: "::1:80" leaves "::1" ahead of the port and
    // is refused, while "[::1]:80" takes the branch above.
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return fail("invalid host");
  }
  if (!allDigits(port)) return fail("invalid port");
  u.host = std::string(authority);
  return u;
}

Result<std::string> portalOriginFrom(std::string_view value) {
  if (value.empty()) value = approvedPortalOrigin;
  auto parsed = parseURL(value);
  if (!parsed) return fail(kOriginRule);
  const ParsedURL& u = *parsed;
  if (u.hasUserinfo || u.host.empty() || !u.path.empty() || u.hasQuery || u.hasFragment) return fail(kOriginRule);
  if (u.scheme == "https") {
    std::string origin = u.recompose();
    // Only the scheme was lower-cased, so the comparison is exact for the rest: a host in other
    // letter case or with an added port does not match.
    if (origin != approvedPortalOrigin) return fail("portal is not the approved Pelmar origin");
    return origin;
  }
  if (u.scheme == "http") {
    const std::string host = u.hostname();
    // The host is compared as text and nothing is resolved, so "::1" and "LOCALHOST" are refused.
    // The returned origin keeps its port.
    if (host == "127.0.0.1" || host == "localhost") return u.recompose();
  }
  return fail(kOriginRule);
}

Result<std::string> portalOrigin(const Env& env) {
  return portalOriginFrom(env.settings().portal.value_or(""));
}

}  // namespace pelmar
