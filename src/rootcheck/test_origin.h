#pragma once

#include <string_view>

namespace pelmar {

// True only when the root-owned marker "/etc/pelmar/test-origin" admits the
// local test portal: its directory passes rootOwnedPath, and the marker is
// a regular file owned by uid 0, mode exactly 0600, at most 128 bytes, whose
// whole content is "http://127.0.0.1:8080\n". Never says why it is false.
bool testOriginAllowed();

// The same rules for a marker in another directory (tests).
bool testOriginAllowedIn(std::string_view markerDir);

}  // namespace pelmar
