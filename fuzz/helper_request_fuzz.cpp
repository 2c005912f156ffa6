// Fuzzes what the root helper does with a desktop user's bytes before it asks
// the portal: the request decoding and patterns, the origin, identity and
// template checks, the catalog match with the device line, and the
// static-challenge filter. The catalog comes from PELMAR_FUZZ_TRUST as for
// profile_fuzz; seeds are requests made by make_request_seeds.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "helper/request.h"
#include "helper/runtime_files.h"
#include "portal/records.h"
#include "rootcheck/helper_records.h"

namespace {

std::vector<pelmar::profileTrustEntry>& catalog() {
  static std::vector<pelmar::profileTrustEntry> trust;
  return trust;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = std::getenv("PELMAR_FUZZ_TRUST");
  if (path == nullptr) return 0;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!pelmar::decodeJson(text.str(), catalog())) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > pelmar::kHelperRequestCap) return 0;  // refused by size before decoding
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pelmar::privilegedProfileRequest request;
  auto decoded = pelmar::decodePrivilegedRequest(bytes, request);
  if (!decoded) {
    check(decoded.error().text() == "invalid privileged VPN request");
    return 0;
  }
  for (bool allowLocal : {false, true}) {
    auto local = pelmar::checkPrivilegedRequestLocally(request, allowLocal);
    check(local || !local.error().text().empty());
  }
  auto matched = pelmar::verifyProfileAgainstCatalog(catalog(), request);
  check(matched || !matched.error().text().empty());

  // The filtered profile keeps every other line and no static-challenge line.
  const std::string filtered = pelmar::profileWithoutStaticChallenge(request.Profile);
  check(filtered.size() <= request.Profile.size());
  check(!filtered.starts_with("static-challenge ") && filtered.find("\nstatic-challenge ") == std::string::npos);
  return 0;
}
