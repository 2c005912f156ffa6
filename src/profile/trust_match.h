#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "portal/records.h"

namespace pelmar {

// Accepts a profile only when it passes validateProfile and one catalog entry
// agrees with it on remote host, port, server certificate name and CA
// fingerprint (SHA-256 of the CA certificate's DER, hex, any letter case);
// the entry's ID must equal selectedID unless selectedID is empty. The
// catalog must have been fetched just before: it is never cached.
Result<void> validateTrustedProfile(std::string_view data, const std::vector<profileTrustEntry>& trust,
                                    std::string_view selectedID);

}  // namespace pelmar
