#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar {

// What makeDirAll gives the directories it makes, and what it says of an
// entry in the way.
struct MakeDirOptions {
  // Each directory made here gets exactly the mode, whatever the umask (an
  // existing one keeps its own); else the mode as the umask allows.
  bool exactMode = false;
  // The reason in "mkdir <entry>: <reason>" for an existing entry on the path
  // that is not a directory.
  std::string_view notDirectory = "Not a directory";
};

// mkdir with every missing parent. An existing directory (or a link to one)
// is not an error; the first existing entry on the path that is not a
// directory is "mkdir <entry>: <notDirectory>" (errno ENOTDIR); another
// failure is "mkdir <dir>: <reason>", or "chmod <dir>: <reason>" when the
// exact mode cannot be set.
Result<void> makeDirAll(const std::string& path, mode_t mode, const MakeDirOptions& options = {});

}  // namespace pelmar
