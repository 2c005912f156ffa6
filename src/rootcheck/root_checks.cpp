/*
 * Cleans a path as text, then checks it with lstat from the full path up towards the root. The
 * walk depends on the cleaning: with no "..", doubled or trailing slash left, cutting at the last
 * slash gives exactly the parent.
 */
#include "rootcheck/root_checks.h"

#include <sys/stat.h>

#include <vector>

namespace pelmar {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // A trailing slash leaves start equal to the size, which yields one empty part that is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "/a/../../b" becomes "/b", because the second ".." has nothing to remove under the root;
      // "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<void> rootOwnedPath(std::string_view path, bool executable) {
  const std::string cleaned = cleanPath(path);
  if (cleaned.front() != '/' || cleaned == "/") return fail("invalid privileged path");
  std::string current = cleaned;
  while (current != "/") {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 022) != 0) {
      return fail("unsafe privileged path: " + current);
    }
    if (st.st_uid != 0) return fail("privileged path is not root-owned: " + current);
    if (current == cleaned && executable) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return fail("privileged executable is invalid");
    } else if (!S_ISDIR(st.st_mode)) {
      return fail("privileged directory is invalid");
    }
    const size_t slash = current.rfind('/');
    // "/usr/sbin/openvpn" is followed by "/usr/sbin", "/usr" and then "/", which ends the loop.
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return {};
}

}  // namespace pelmar
