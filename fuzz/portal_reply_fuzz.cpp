// Fuzzes every reply the portal client reads. The first byte picks the input:
// 0-6, the body of one JSON record (servers, trust catalog, enrolment, owned
// device, grant, sign-in, revocation) straight into its decoder; 7, the values
// of Set-Cookie headers, one a line; 8, the raw bytes of a whole HTTP reply
// from a peer on 127.0.0.1, read by apiCall (status, headers, body cap, the
// error text of a failure) and then its cookies.
//
// Whatever decodes must encode and decode again to the same text; every cookie
// kept must be a token name with a value of cookie octets.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "loopback_peer.h"
#include "portal/api.h"
#include "portal/endpoints.h"
#include "portal/records.h"
#include "portal/set_cookie.h"

namespace {

using namespace pelmar;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(std::string_view body) {
  T value;
  if (!decodeJson(body, value)) return;
  const std::string once = encodeJson(value);
  T again;
  check(decodeJson(once, again).has_value());
  check(encodeJson(again) == once);
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void checkCookies(const ApiResponse& response) {
  const auto cookies = replyCookies(response);
  check(cookies.size() <= response.SetCookies.size());
  for (const auto& c : cookies) {
    check(!c.Name.empty() && std::ranges::all_of(c.Name, tokenChar));
    check(std::ranges::all_of(c.Value.view(), [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      return u >= 0x20 && u < 0x7f && ch != '"' && ch != ';' && ch != '\\';
    }));
  }
}

void fuzzSetCookie(std::string_view lines) {
  ApiResponse response;
  response.Status = 200;
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    response.SetCookies.emplace_back(lines.substr(0, nl));
    lines = nl == std::string_view::npos ? std::string_view{} : lines.substr(nl + 1);
  }
  checkCookies(response);
}

void fuzzWholeReply(std::string_view raw) {
  static pelmarfuzz::LoopbackPeer peer;
  const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
  peer.serve(raw, [&] {
    std::vector<ServerChoice> servers;
    const ApiReply reply =
        apiCall(origin, "fuzz-cookie", "GET", "/api/servers", ApiBody{}, decodeInto(servers), systemClock());
    if (reply.error) {
      check(!reply.error->text().empty());
    } else {
      check(reply.response.has_value() && reply.response->Status >= 200 && reply.response->Status <= 299);
    }
    if (reply.response) checkCookies(*reply.response);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      roundTrip<std::vector<ServerChoice>>(rest);
      break;
    case 1:
      roundTrip<std::vector<ProfileTrustEntry>>(rest);
      break;
    case 2:
      roundTrip<IssuedDevice>(rest);
      break;
    case 3:
      roundTrip<OwnedDevice>(rest);
      break;
    case 4:
      roundTrip<ConnectionGrant>(rest);
      break;
    case 5:
      roundTrip<SignInReply>(rest);
      break;
    case 6:
      roundTrip<DeviceRevocation>(rest);
      break;
    case 7:
      fuzzSetCookie(rest);
      break;
    default:
      fuzzWholeReply(rest);
      break;
  }
  return 0;
}
