// Fuzzes validateTrustedProfile. The catalog comes from the JSON file named by
// PELMAR_FUZZ_TRUST (written by make_profile_seeds next to its seeds), so that
// seed profiles reach the catalog match; without it the catalog is empty.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "portal/records.h"
#include "profile/trust_match.h"

namespace {

std::vector<pelmar::ProfileTrustEntry>& catalog() {
  static std::vector<pelmar::ProfileTrustEntry> trust;
  return trust;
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
  std::string_view profile(reinterpret_cast<const char*>(data), size);
  auto result = pelmar::validateTrustedProfile(profile, catalog(), "vpn1", std::chrono::system_clock::now());
  // Every outcome is either success or one of the fixed texts; none may be empty.
  if (!result && result.error().text().empty()) std::abort();
  return 0;
}
