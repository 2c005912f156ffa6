#include "base/directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace pelmar {

Result<void> makeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failErrno(ENOTDIR, "mkdir " + path);
  }
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return failErrno(err, "mkdir " + prefix);
    if (pos == path.size() && (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return failErrno(ENOTDIR, "mkdir " + prefix);
    }
  }
  return {};
}

}  // namespace pelmar
