/*
 * Ties a profile to the portal's trust catalog: the profile is validated first, and what was read
 * from it is then compared with the entries. TrustedProfile keeps the bytes together with that
 * result.
 */
#include "profile/trust_match.h"

#include "base/text.h"

namespace pelmar {

Result<void> matchTrust(const CheckedProfile& profile, const std::vector<ProfileTrustEntry>& trust,
                        std::string_view selectedID) {
  // Checked before the loop, since an empty fingerprint would equal an empty one in the catalog.
  if (profile.CAFingerprint.empty()) return fail("profile CA missing");
  for (const ProfileTrustEntry& entry : trust) {
    if (!selectedID.empty() && entry.ID != selectedID) continue;
    // All four values must agree within one entry; a remote from one and a fingerprint from
    // another do not add up to a match.
    if (entry.Remote == profile.Remote && entry.Port == profile.Port && entry.ServerCN == profile.ServerName &&
        asciiEqualFold(entry.CAFingerprint, profile.CAFingerprint))
      return {};
  }
  return fail("profile is not issued for an approved Pelmar server");
}

Result<CheckedProfile> validateTrustedProfile(std::string_view data, const std::vector<ProfileTrustEntry>& trust,
                                              std::string_view selectedID, Time now) {
  auto checked = validateProfile(data, now);
  if (!checked) return fail(checked.error());
  if (auto matched = matchTrust(*checked, trust, selectedID); !matched) return fail(matched.error());
  return checked;
}

Result<TrustedProfile> TrustedProfile::check(Secret data, const std::vector<ProfileTrustEntry>& trust,
                                             std::string_view selectedID, Time now) {
  auto checked = validateTrustedProfile(data.view(), trust, selectedID, now);
  if (!checked) return fail(checked.error());
  // The bytes are moved only now, after the check has read them through its view.
  return TrustedProfile(std::move(data), std::move(*checked));
}

}  // namespace pelmar
