#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace pelmar {

// mkdir with every missing parent, each with the given mode as the umask
// allows. An existing directory is not an error; an existing entry that is
// not a directory is "mkdir <path>: Not a directory".
Result<void> makeDirAll(const std::string& path, mode_t mode);

}  // namespace pelmar
