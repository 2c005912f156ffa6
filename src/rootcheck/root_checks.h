#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar {

// The path cleaned lexically: repeated "/" collapsed, "." dropped, ".."
// resolved against the component before it (never above "/"), a trailing "/"
// dropped; an empty path becomes ".". The file system is not consulted.
std::string cleanPath(std::string_view path);

// Trusts a fixed system path only when nobody but root can change it: from the
// path itself up to (not including) "/", every component must be a real
// object (no symbolic link), owned by uid 0 and writable by neither group nor
// others. The path itself must be an executable regular file (executable) or
// a directory; every ancestor must be a directory. The first failure met on
// the upward walk is reported, naming the component:
//   "invalid privileged path" (not absolute, or "/"),
//   "unsafe privileged path: <component>" (missing, unreadable, a link, or
//     group- or other-writable),
//   "privileged path is not root-owned: <component>",
//   "privileged executable is invalid", "privileged directory is invalid".
Result<void> rootOwnedPath(std::string_view path, bool executable);

}  // namespace pelmar
