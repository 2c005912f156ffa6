#pragma once

// The one request operation for the portal's JSON interface.
//
// Every call builds a fresh client: 15 s for the whole exchange (connect
// included), redirects never followed (the redirect reply is the failure),
// only http and https, certificate and host-name checks always on with the
// system's trusted roots, no cookie store, at most 1 MiB of reply body read.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"

namespace pelmar {

inline constexpr auto kPortalTimeout = std::chrono::seconds(15);
inline constexpr size_t kPortalBodyCap = 1048576;

// A portal reply: status code and headers in the order received. Set-Cookie
// values may carry a session, so they are kept apart, each in a Secret.
struct ApiResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // all but Set-Cookie
  std::vector<Secret> SetCookies;                            // Set-Cookie values

  // The values of every header (but Set-Cookie) with this name (ASCII case ignored), in order.
  std::vector<std::string> values(std::string_view name) const;
};

// The outcome of one call: the reply, when one arrived, together with the
// error, when the call failed. A failure status comes with both.
struct ApiReply {
  std::optional<ApiResponse> response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// A request body: nothing, or a JSON document. The bytes are zeroed when the
// body goes away, since sign-in bodies carry a password.
class ApiBody {
 public:
  ApiBody() = default;
  template <class T>
  static ApiBody json(const T& value) {
    ApiBody b;
    b.json_.emplace(encodeSecretJson(value));
    return b;
  }
  const std::optional<Secret>& text() const { return json_; }

 private:
  std::optional<Secret> json_;
};

// Where a successful reply's JSON goes; empty means the body is not examined.
using ApiOutput = std::function<Result<void>(std::string_view json)>;
template <class T>
ApiOutput decodeInto(T& destination) {
  return [&destination](std::string_view text) { return decodeJson(text, destination); };
}

// The line after a 401 reply to a call that sent a session cookie.
inline constexpr std::string_view kSessionEndedStep =
    "the portal has ended this session; sign in again with: pelmar login";

// The line after a TLS failure whose cause is the certificate authority:
// the network and any proxy are fine, the system store lacks the portal's CA.
inline constexpr std::string_view kUntrustedCAStep =
    "the portal's certificate is not issued by a certificate authority this computer trusts; ask your "
    "administrator to add the organisation's CA certificate to the system store (copy it to "
    "/usr/local/share/ca-certificates/ as a .crt file, then run: sudo update-ca-certificates)";

// One request to origin + path. The cookie is sent as "swf_session" when it is
// not empty; Content-Type is sent only with a body. Success means a 2xx status
// (and, with an output, a body that decodes into it: else "invalid portal
// response"). Any other status fails with "<path>: <the reply's error text or
// the reason phrase>"; a 401 to a call with a cookie adds the line
// kSessionEndedStep. Transport failures name the method, the URL and the
// cause; one whose cause is an untrusted certificate authority adds the line
// kUntrustedCAStep and is marked kUntrustedPortalCA. The 15 s bound is a
// deadline of the clock.
ApiReply apiCall(std::string_view origin, std::string_view cookie, std::string_view method, std::string_view path,
                 const ApiBody& input, const ApiOutput& output, Clock& clock);

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reasonPhrase(int status);

}  // namespace pelmar
