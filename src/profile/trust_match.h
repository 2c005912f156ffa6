#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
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
Result<void> matchTrust(const CheckedProfile& profile, const std::vector<ProfileTrustEntry>& trust,
                        std::string_view selectedID);

// validateProfile at `now`, then matchTrust; the first failure's text.
Result<CheckedProfile> validateTrustedProfile(std::string_view data, const std::vector<ProfileTrustEntry>& trust,
                                              std::string_view selectedID, Time now);

// Profile bytes that passed validateTrustedProfile for one server, kept with
// what that check read from them. Only check() makes one: whoever holds one
// holds exactly the bytes that were checked.
class TrustedProfile {
 public:
  // validateTrustedProfile of the bytes; its errors.
  static Result<TrustedProfile> check(Secret data, const std::vector<ProfileTrustEntry>& trust,
                                      std::string_view selectedID, Time now);

  std::string_view bytes() const { return data_.view(); }
  const CheckedProfile& checked() const { return checked_; }

 private:
  TrustedProfile(Secret data, CheckedProfile checked) : data_(std::move(data)), checked_(std::move(checked)) {}

  Secret data_;
  CheckedProfile checked_;
};

}  // namespace pelmar
