/*
 * Turns the raw bytes of one privileged VPN request into a checked profile, or into an error at
 * the first step that fails. A caller reads the bytes, decodes them into a
 * PrivilegedProfileRequest and has that verified. Verification runs the local checks before the
 * portal is asked for its trust catalog. The CheckedProfile they produce is the one then matched
 * against the catalog and returned.
 */
#include "helper/request.h"

#include <cerrno>
#include <string>

#include "base/build_config.h"
#include "base/fd_io.h"
#include "base/json.h"
#include "base/patterns.h"
#include "helper/local_portal_owner.h"
#include "portal/endpoints.h"
#include "profile/trust_match.h"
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

Result<void> decodePrivilegedRequest(std::string_view bytes, PrivilegedProfileRequest& out) {
  const Patterns& p = patterns();
  // A failure here can leave `out` already filled, so a caller must not use it after an error.
  if (!decodeJson(bytes, out) || !fullMatch(p.helperUsername, out.Username) ||
      !fullMatch(p.helperGrant, out.Grant.view())) {
    return fail("invalid privileged VPN request");
  }
  return {};
}

bool privilegedOriginAllowed(std::string_view origin, bool allowLocalTestPortal) {
  return origin == approvedPortalOrigin || (allowLocalTestPortal && origin == kLocalTestPortal);
}

Result<CheckedProfile> checkPrivilegedRequestLocally(const PrivilegedProfileRequest& request, bool allowLocalTestPortal,
                                                     Time now) {
  // The origin is settled first because verifyPrivilegedProfile later presents the session cookie
  // to it.
  if (!privilegedOriginAllowed(request.PortalOrigin, allowLocalTestPortal)) {
    return fail("privileged VPN request uses an unapproved portal");
  }
  const Patterns& p = patterns();
  if (!fullMatch(p.helperSessionToken, request.Cookie.view()) || !fullMatch(p.serverID, request.ServerID) ||
      request.DeviceID <= 0) {
    return fail("invalid privileged VPN identity");
  }
  return validateProfile(request.Profile.view(), now);
}

Result<CheckedProfile> verifyPrivilegedProfile(const PrivilegedProfileRequest& request, bool allowLocalTestPortal,
                                               Clock& clock) {
  auto checked = checkPrivilegedRequestLocally(request, allowLocalTestPortal, clock.now());
  if (!checked) return checked;
  // The owner check has to precede profileTrust, which uses the cookie with whatever listens on
  // that loopback port.
  if (request.PortalOrigin == kLocalTestPortal) {
    if (auto owner = checkLocalTestPortalOwner(); !owner) return fail(owner.error());
  }
  auto trust = profileTrust(request.PortalOrigin, request.Cookie.view(), clock);
  if (!trust) return fail(Error::wrap("privileged VPN trust check failed", trust.error()));
  if (auto matched = verifyProfileAgainstCatalog(*trust, request, *checked); !matched) return fail(matched.error());
  return checked;
}

Result<void> verifyProfileAgainstCatalog(const std::vector<ProfileTrustEntry>& trust,
                                         const PrivilegedProfileRequest& request, const CheckedProfile& profile) {
  if (auto trusted = matchTrust(profile, trust, request.ServerID); !trusted) return trusted;
  // matchTrust is given the server ID but not the request's device number, so that is compared
  // here.
  if (profile.DeviceID != request.DeviceID) return fail("privileged VPN device identity changed");
  return {};
}

}  // namespace pelmar
