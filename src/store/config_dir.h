#pragma once

#include <string>

namespace pelmar {

// The parent directory of a path ("/a/b" -> "/a", "b" -> ".").
std::string parentDir(const std::string& path);

}  // namespace pelmar
