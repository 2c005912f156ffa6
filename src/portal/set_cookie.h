#pragma once

#include <string>
#include <vector>

#include "base/secret.h"
#include "portal/api.h"

namespace pelmar {

struct ReplyCookie {
  std::string Name;
  Secret Value;  // may be a session secret
};

// The cookies of a reply's Set-Cookie headers, in the order received. Headers
// that do not hold a well-formed name=value pair are skipped; attributes
// (expiry, path, domain) are not kept.
std::vector<ReplyCookie> replyCookies(const ApiResponse& response);

}  // namespace pelmar
