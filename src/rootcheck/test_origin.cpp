/*
 * Decides whether the marker admits the local test portal; a failed check or read gives false. The
 * directory comes first, because the file's own owner and mode prove little if others could
 * replace it.
 */
#include "rootcheck/test_origin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/root_checks.h"

namespace pelmar {

namespace {

constexpr off_t kMarkerCap = 128;
constexpr std::string_view kMarkerContent = "http://127.0.0.1:8080\n";

}  // namespace

bool testOriginAllowedIn(std::string_view markerDir) {
  if (!rootOwnedPath(markerDir, false)) return false;
  const std::string path = std::string(markerDir) + "/test-origin";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0777) != 0600 || st.st_uid != 0 || st.st_size > kMarkerCap) return false;
  // O_NOFOLLOW refuses a link put in place after the lstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  // One byte more than the cap tells a file that grew since the status apart.
  const auto text = readUpTo(fd.get(), kMarkerCap + 1, path);
  // The comparison is exact, so a marker without the final newline is refused.
  return text && text->size() <= static_cast<size_t>(kMarkerCap) && *text == kMarkerContent;
}

bool testOriginAllowed() {
  return testOriginAllowedIn(kMarkerDir);
}

}  // namespace pelmar
