#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "portal/records.h"
#include "profile/validate_profile.h"
#include "rootcheck/helper_records.h"

namespace pelmar {

inline constexpr auto kHelperRequestDeadline = std::chrono::seconds(5);

// Reads the whole request from fd until end of file, bounded by the deadline
// that the clock gives for `deadline` from now. Errors: "privileged VPN
// request timed out" when end of file does not arrive in time, "invalid
// privileged VPN request size" on a read error or more than 135168 bytes.
Result<Secret> readPrivilegedVPNRequestWithin(int fd, std::chrono::milliseconds deadline, Clock& clock);

// Decodes one request and checks the user name and grant patterns; every
// failure is "invalid privileged VPN request".
Result<void> decodePrivilegedRequest(std::string_view bytes, PrivilegedProfileRequest& out);

// The origin equals approvedPortalOrigin byte for byte, or, when the marker
// allows it, "http://127.0.0.1:8080". Nothing is normalised.
bool privilegedOriginAllowed(std::string_view origin, bool allowLocalTestPortal);

// The checks before the portal is asked: origin, identity patterns, the
// profile template checked at `now` (the first three failures of
// verifyPrivilegedProfile); the checked profile.
Result<CheckedProfile> checkPrivilegedRequestLocally(const PrivilegedProfileRequest& request, bool allowLocalTestPortal,
                                                     Time now);

// The portal's word for the request: origin, identity patterns, the profile
// template, the local development portal's owner (checkLocalTestPortalOwner),
// a trust catalog fetched with the request's own origin and cookie, the match
// and the device line. Errors: "privileged VPN request uses an unapproved
// portal", "invalid privileged VPN identity", validateProfile's text, the
// owner check's text, "privileged VPN trust check failed: <cause>", matchTrust's
// text, "privileged VPN device identity changed". The profile is parsed once,
// at `now`; the result is the checked profile.
Result<CheckedProfile> verifyPrivilegedProfile(const PrivilegedProfileRequest& request, bool allowLocalTestPortal,
                                               Clock& clock);

// The match of the request's checked profile against a catalog fetched just
// before, and its device number against the request's.
Result<void> verifyProfileAgainstCatalog(const std::vector<ProfileTrustEntry>& trust,
                                         const PrivilegedProfileRequest& request, const CheckedProfile& profile);

}  // namespace pelmar
