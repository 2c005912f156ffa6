#pragma once

// The portal's endpoints, one typed function each: the only place that names
// a portal path. Every call goes through apiCall, so its errors keep their
// texts ("<path>: <the portal's text>"); what callers act on besides the text
// (the session or the device refused, a device the portal does not know, no
// reply at all) is the error's code, so no caller reads an HTTP status.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/expected.h"
#include "portal/records.h"
#include "portal/session.h"
#include "portal/set_cookie.h"

namespace pelmar {

// What a failed portal call means, where a caller acts on it.
enum class PortalErrorCode {
  kOther,         // any other failure: a status without a meaning of its own, an undecodable reply
  kNoReply,       // no reply arrived (the request could not be built or sent, or no status came back)
  kUnauthorized,  // 401: the portal does not accept the session
  kForbidden,     // 403: the portal refuses the request (the session, or the device, as the endpoint says)
  kNotFound,      // 404: the portal does not know what the path names (a device, for the device calls)
};

// A failed portal call: apiCall's error, unchanged, with what it means.
class PortalError : public Error {
 public:
  PortalError(Error error, PortalErrorCode code) : Error(std::move(error)), code_(code) {}
  PortalErrorCode code() const { return code_; }
  // 401 or 403 from an endpoint that needs the session.
  bool refused() const { return code_ == PortalErrorCode::kUnauthorized || code_ == PortalErrorCode::kForbidden; }

 private:
  PortalErrorCode code_;
};

// The outcome of one endpoint. Its error slices to the Error it carries, so
// `return fail(r.error())` passes the text on unchanged.
template <class T>
class [[nodiscard]] PortalResult : public Expected<T, PortalError> {
 public:
  using Expected<T, PortalError>::Expected;
  PortalResult(Expected<T, PortalError> other) : Expected<T, PortalError>(std::move(other)) {}
};

// POST /api/login: the account's reply and the cookies its Set-Cookie headers set.
struct SignedIn {
  SignInReply Account;
  std::vector<ReplyCookie> Cookies;
};
PortalResult<SignedIn> signIn(std::string_view origin, const SignInRequest& request, Clock& clock);

// POST /api/logout: ends the session at the portal; the reply is not examined.
PortalResult<void> signOutSession(const ClientSession& session, Clock& clock);

// GET /api/servers: the servers the account may use, in the portal's order.
PortalResult<std::vector<ServerChoice>> listServers(const ClientSession& session, Clock& clock);
// GET /api/servers with the session, the reply not examined: whether the
// portal still accepts the session (kUnauthorized or kForbidden when not).
PortalResult<void> confirmSession(const ClientSession& session, Clock& clock);
// GET /api/servers without a session: any reply, whatever its status, means
// the portal answers; only kNoReply fails.
PortalResult<void> probePortal(std::string_view origin, Clock& clock);

// GET /api/servers/profile-trust: the trust catalog, fetched afresh every time.
PortalResult<std::vector<ProfileTrustEntry>> profileTrust(const ClientSession& session, Clock& clock);
// The same with an origin and a cookie that come from elsewhere (the helper's request).
PortalResult<std::vector<ProfileTrustEntry>> profileTrust(std::string_view origin, std::string_view cookie,
                                                          Clock& clock);

// POST /api/devices: enrols this computer for a server.
PortalResult<IssuedDevice> enrolDevice(const ClientSession& session, const DeviceRequest& request, Clock& clock);

// GET /api/my/devices/N: the account's device N (kNotFound: the portal does not know it).
PortalResult<OwnedDevice> ownedDeviceRecord(const ClientSession& session, std::int64_t device, Clock& clock);

// POST /api/my/devices/N/revoke (kNotFound: the portal itself answered that it
// does not know the device; a 404 without its "device not found" is kOther).
PortalResult<DeviceRevocation> revokeDevice(const ClientSession& session, std::int64_t device, Clock& clock);

// POST /api/devices/N/grant: a connection grant for device N (kNotFound: the
// portal does not know the device; kForbidden: it refuses it, revoked or not
// approved).
PortalResult<ConnectionGrant> requestGrant(const ClientSession& session, std::int64_t device, Clock& clock);

}  // namespace pelmar
