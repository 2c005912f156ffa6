#include "helper/request.h"

#include <cerrno>
#include <string>

#include "base/build_config.h"
#include "base/fd_io.h"
#include "base/json.h"
#include "base/patterns.h"
#include "helper/local_portal_owner.h"
#include "portal/api.h"
#include "portal/endpoints.h"
#include "profile/trust_match.h"
#include "profile/validate_profile.h"
#include "rootcheck/fixed_paths.h"

namespace pelmar {

Result<Secret> readPrivilegedVPNRequestWithin(int fd, std::chrono::milliseconds deadline, Clock& clock) {
  // The poll before every read bounds the whole read by one deadline, so a
  // caller that never closes its end cannot hold the helper.
  auto bytes = readCapped(fd, kHelperRequestCap, clock.deadlineAfter(deadline), "privileged VPN request");
  if (bytes) return bytes;
  if (bytes.error().hasErrno(ETIMEDOUT)) return fail("privileged VPN request timed out");
  return fail("invalid privileged VPN request size");
}

Result<void> decodePrivilegedRequest(std::string_view bytes, privilegedProfileRequest& out) {
  const Patterns& p = patterns();
  if (!decodeJson(bytes, out) || !fullMatch(p.linuxHelperUsername, out.Username) ||
      !fullMatch(p.linuxHelperGrant, out.Grant.view())) {
    return fail("invalid privileged VPN request");
  }
  return {};
}

bool privilegedOriginAllowed(std::string_view origin, bool allowLocalTestPortal) {
  return origin == approvedPortalOrigin || (allowLocalTestPortal && origin == kLocalTestPortal);
}

Result<void> checkPrivilegedRequestLocally(const privilegedProfileRequest& request, bool allowLocalTestPortal) {
  if (!privilegedOriginAllowed(request.PortalOrigin, allowLocalTestPortal)) {
    return fail("privileged VPN request uses an unapproved portal");
  }
  const Patterns& p = patterns();
  if (!fullMatch(p.helperSessionToken, request.Cookie.view()) || !fullMatch(p.serverID, request.ServerID) ||
      request.DeviceID <= 0) {
    return fail("invalid privileged VPN identity");
  }
  return validateProfile(request.Profile.view());
}

Result<void> verifyPrivilegedProfile(const privilegedProfileRequest& request, bool allowLocalTestPortal) {
  if (auto local = checkPrivilegedRequestLocally(request, allowLocalTestPortal); !local) return local;
  if (request.PortalOrigin == kLocalTestPortal) {
    if (auto owner = checkLocalTestPortalOwner(); !owner) return owner;
  }
  std::vector<profileTrustEntry> trust;
  const ApiReply reply =
      apiCall(request.PortalOrigin, request.Cookie.view(), "GET", kProfileTrustPath, ApiBody{}, decodeInto(trust));
  if (reply.error) return fail(Error::wrap("privileged VPN trust check failed", *reply.error));
  return verifyProfileAgainstCatalog(trust, request);
}

Result<void> verifyProfileAgainstCatalog(const std::vector<profileTrustEntry>& trust,
                                         const privilegedProfileRequest& request) {
  if (auto trusted = validateTrustedProfile(request.Profile.view(), trust, request.ServerID); !trusted) return trusted;
  const std::string deviceLine = "# Device: device-" + std::to_string(request.DeviceID) + "\n";
  if (request.Profile.view().find(deviceLine) == std::string::npos)
    return fail("privileged VPN device identity changed");
  return {};
}

}  // namespace pelmar
