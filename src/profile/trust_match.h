#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "portal/records.h"
#include "profile/validate_profile.h"

namespace pelmar {

// Accepts a checked profile only when one catalog entry agrees with it on
// remote host, port, server certificate name and CA fingerprint (any letter
// case); the entry's ID must equal selectedID unless selectedID is empty. The
// catalog must have been fetched just before: it is never cached. Errors:
// "profile CA missing" (see CheckedProfile::CAFingerprint), "profile is not
// issued for an approved Pelmar server".
Result<void> matchTrust(const CheckedProfile& profile, const std::vector<profileTrustEntry>& trust,
                        std::string_view selectedID);

// validateProfile at `now`, then matchTrust; the first failure's text.
Result<CheckedProfile> validateTrustedProfile(std::string_view data, const std::vector<profileTrustEntry>& trust,
                                              std::string_view selectedID, Time now);

}  // namespace pelmar
