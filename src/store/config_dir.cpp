/*
 * Cuts a path at its last slash as plain text, so "/a/" gives "/a".
 */
#include "store/config_dir.h"

namespace pelmar {

std::string parentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace pelmar
