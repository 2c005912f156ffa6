#include "store/config_dir.h"

#include <cstdlib>

namespace pelmar {

Result<std::string> configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::string(home) + "/.config";
  }
  return base + "/pelmar";
}

std::string parentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace pelmar
