/*
 * Turns each portal operation into one apiCall and its outcome into a typed value or a
 * PortalError. Most operations go through call, which decodes the reply, or callUnread, which
 * needs only a 2xx status; both send failures through failed, which attaches a code from the HTTP
 * status. Sign-in and revocation call apiCall themselves, because one also needs the reply's
 * cookies and the other has to tell one 404 from another. No state is kept between calls: origin
 * and cookie come from the caller.
 */
#include "portal/endpoints.h"

#include <string>

#include "base/json.h"
#include "portal/api.h"

namespace pelmar {

namespace {

constexpr const char* kLoginPath = "/api/login";
constexpr const char* kLogoutPath = "/api/logout";
constexpr const char* kServersPath = "/api/servers";
constexpr const char* kProfileTrustPath = "/api/servers/profile-trust";
constexpr const char* kDevicesPath = "/api/devices";
// The portal's error text for a device it does not know.
constexpr const char* kDeviceNotFoundReply = "device not found";

std::string grantPath(std::int64_t device) {
  return std::string(kDevicesPath) + "/" + std::to_string(device) + "/grant";
}
std::string ownedDevicePath(std::int64_t device) {
  return "/api/my/devices/" + std::to_string(device);
}

// The status alone decides, so a 200 whose body does not decode gives kOther, and so does a 500.
// kNoReply means that no response was recorded at all, as after a failed connection.
PortalErrorCode codeOf(const ApiReply& reply) {
  if (!reply.response) return PortalErrorCode::kNoReply;
  switch (reply.response->Status) {
    case 401:
      return PortalErrorCode::kUnauthorized;
    case 403:
      return PortalErrorCode::kForbidden;
    case 404:
      return PortalErrorCode::kNotFound;
    default:
      return PortalErrorCode::kOther;
  }
}

// Call only when reply.error is set: it is dereferenced unchecked.
Unexpected<PortalError> failed(const ApiReply& reply) {
  return Unexpected<PortalError>(PortalError(*reply.error, codeOf(reply)));
}

// One call whose successful reply decodes into a T.
template <class T>
PortalResult<T> call(std::string_view origin, std::string_view cookie, std::string_view method, std::string_view path,
                     const ApiBody& body, Clock& clock) {
  // decodeInto keeps a reference to this local, which is sound because apiCall uses the output
  // only before it returns.
  T value{};
  const ApiReply reply = apiCall(origin, cookie, method, path, body, decodeInto(value), clock);
  // The test is on error, not response: a refused call carries both.
  if (reply.error) return failed(reply);
  return value;
}

// One call whose reply is not examined.
PortalResult<void> callUnread(std::string_view origin, std::string_view cookie, std::string_view method,
                              std::string_view path, const ApiBody& body, Clock& clock) {
  const ApiReply reply = apiCall(origin, cookie, method, path, body, {}, clock);
  if (reply.error) return failed(reply);
  return {};
}

}  // namespace

PortalResult<SignedIn> signIn(std::string_view origin, const SignInRequest& request, Clock& clock) {
  SignedIn out;
  ApiReply reply = apiCall(origin, "", "POST", kLoginPath, ApiBody::json(request), decodeInto(out.Account), clock);
  if (reply.error) return failed(reply);
  // A reply without an error always has its response, so this dereference needs no check of its
  // own.
  out.Cookies = replyCookies(*reply.response);
  return out;
}

PortalResult<void> signOutSession(const ClientSession& session, Clock& clock) {
  return callUnread(session.Origin, session.Cookie.view(), "POST", kLogoutPath, ApiBody::json(EmptyObject{}), clock);
}

PortalResult<std::vector<ServerChoice>> listServers(const ClientSession& session, Clock& clock) {
  return call<std::vector<ServerChoice>>(session.Origin, session.Cookie.view(), "GET", kServersPath, {}, clock);
}

// Same request as listServers, but the list is not decoded: a 2xx status is enough, whatever the
// body holds.
PortalResult<void> confirmSession(const ClientSession& session, Clock& clock) {
  return callUnread(session.Origin, session.Cookie.view(), "GET", kServersPath, {}, clock);
}

PortalResult<void> probePortal(std::string_view origin, Clock& clock) {
  auto answered = callUnread(origin, "", "GET", kServersPath, {}, clock);
  // A refusal still proves that something answers at the origin: with no cookie sent, a 401
  // becomes kUnauthorized and counts as success. Only kNoReply is passed on as a failure.
  if (!answered && answered.error().code() != PortalErrorCode::kNoReply) return {};
  return answered;
}

PortalResult<std::vector<ProfileTrustEntry>> profileTrust(const ClientSession& session, Clock& clock) {
  return profileTrust(session.Origin, session.Cookie.view(), clock);
}

PortalResult<std::vector<ProfileTrustEntry>> profileTrust(std::string_view origin, std::string_view cookie,
                                                          Clock& clock) {
  return call<std::vector<ProfileTrustEntry>>(origin, cookie, "GET", kProfileTrustPath, {}, clock);
}

PortalResult<IssuedDevice> enrolDevice(const ClientSession& session, const DeviceRequest& request, Clock& clock) {
  return call<IssuedDevice>(session.Origin, session.Cookie.view(), "POST", kDevicesPath, ApiBody::json(request), clock);
}

PortalResult<OwnedDevice> ownedDeviceRecord(const ClientSession& session, std::int64_t device, Clock& clock) {
  return call<OwnedDevice>(session.Origin, session.Cookie.view(), "GET", ownedDevicePath(device), {}, clock);
}

PortalResult<DeviceRevocation> revokeDevice(const ClientSession& session, std::int64_t device, Clock& clock) {
  // Kept in a variable because apiCall starts its refusal text with this path, and the comparison
  // below rebuilds that text. For device 7 the match is "/api/my/devices/7/revoke: device not
  // found", which leaves the code at kNotFound; a 404 without an error text reads
  // "/api/my/devices/7/revoke: Not Found" and becomes kOther.
  const std::string path = ownedDevicePath(device) + "/revoke";
  DeviceRevocation value{};
  const ApiReply reply = apiCall(session.Origin, session.Cookie.view(), "POST", path, ApiBody::json(EmptyObject{}),
                                 decodeInto(value), clock);
  if (!reply.error) return value;
  // Only the portal's own answer says that it holds nothing to revoke: a 404
  // from anything on the way (a proxy, a rewritten path) says nothing of the
  // device, so it is a failure like any other.
  if (codeOf(reply) == PortalErrorCode::kNotFound && reply.error->text() != path + ": " + kDeviceNotFoundReply)
    return Unexpected<PortalError>(PortalError(*reply.error, PortalErrorCode::kOther));
  return failed(reply);
}

PortalResult<ConnectionGrant> requestGrant(const ClientSession& session, std::int64_t device, Clock& clock) {
  return call<ConnectionGrant>(session.Origin, session.Cookie.view(), "POST", grantPath(device),
                               ApiBody::json(EmptyObject{}), clock);
}

}  // namespace pelmar
