#pragma once

#include <string>

#include "base/error.h"

namespace pelmar {

// <user config dir>/pelmar, where the user config dir is $XDG_CONFIG_HOME when
// set and non-empty (it must be absolute), else $HOME/.config.
Result<std::string> configDir();

// The parent directory of a path ("/a/b" -> "/a", "b" -> ".").
std::string parentDir(const std::string& path);

}  // namespace pelmar
