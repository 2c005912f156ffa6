/*
 * Makes a directory path one prefix at a time, parents first, accepting directories that already
 * exist.
 */
#include "base/directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace pelmar {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error notADirectory(const std::string& path, const MakeDirOptions& options) {
  return Error::system(ENOTDIR, "mkdir " + path + ": " + std::string(options.notDirectory));
}

}  // namespace

Result<void> makeDirAll(const std::string& path, mode_t mode, const MakeDirOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(notADirectory(path, options));
  }
  // Stops at each slash and at the end. For "/a//b/" it makes "/a" and "/a//b"; prefixes that end
  // in a slash are skipped.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir filters the mode through the umask: 0755 under umask 077 would leave 0700.
      if (options.exactMode && ::chmod(prefix.c_str(), mode) != 0) return failErrno(errno, "chmod " + prefix);
      continue;
    }
    const int err = errno;
    if (err != EEXIST) return failErrno(err, "mkdir " + prefix);
    // EEXIST also covers a directory another process made since the first stat.
    if (!isDirectory(prefix)) return fail(notADirectory(prefix, options));
  }
  return {};
}

}  // namespace pelmar
