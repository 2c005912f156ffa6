// Fuzzes what the root helper does with the desktop user's bytes up to its
// call to the portal: the bounded read from standard input, the request
// decoding and patterns, then the origin, identity and template checks, and
// the catalog match with the device line against the catalog named by
// PELMAR_FUZZ_TRUST (as for profile_fuzz). The portal call itself goes to the
// local test origin, where nothing answers.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/clock.h"
#include "base/json.h"
#include "helper/request.h"
#include "portal/records.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_records.h"

namespace {

using namespace pelmar;

std::vector<ProfileTrustEntry>& catalog() {
  static std::vector<ProfileTrustEntry> trust;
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
  check(decodeJson(text.str(), catalog()).has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pipe holds the whole request and one byte more, as the cap needs.
  if (size > kHelperRequestCap + 1) return 0;
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0);
  check(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 18) >= 0);
  check(::write(fds[1], data, size) == static_cast<ssize_t>(size));
  ::close(fds[1]);
  const auto bytes = readPrivilegedVPNRequestWithin(fds[0], kHelperRequestDeadline, systemClock());
  ::close(fds[0]);
  if (!bytes) {
    check(size > kHelperRequestCap && bytes.error().text() == "invalid privileged VPN request size");
    return 0;
  }
  check(size <= kHelperRequestCap);

  PrivilegedProfileRequest request;
  if (auto decoded = decodePrivilegedRequest(bytes->view(), request); !decoded) {
    check(decoded.error().text() == "invalid privileged VPN request");
    return 0;
  }
  // Only the local test origin may reach the portal call: nothing else leaves
  // this machine.
  const bool local = request.PortalOrigin == kLocalTestPortal;
  if (local || request.PortalOrigin != approvedPortalOrigin) {
    auto verified = verifyPrivilegedProfile(request, local, pelmar::systemClock());
    check(!verified);
    check(local || verified.error().text() == "privileged VPN request uses an unapproved portal");
  }
  // The match runs on a profile that passed the template check.
  auto checked = validateProfile(request.Profile.view(), std::chrono::system_clock::now());
  if (!checked) return 0;
  auto matched = verifyProfileAgainstCatalog(catalog(), request, *checked);
  check(matched || !matched.error().text().empty());
  return 0;
}
