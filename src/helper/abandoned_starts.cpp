/*
 * Lists the runtime directory, picks session directories that still hold a credential file, and
 * for each stops its recorded process, then deletes the tree.
 */
#include "helper/abandoned_starts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "helper/runtime_files.h"
#include "helper/session_files.h"
#include "helper/session_process.h"

namespace pelmar {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Reads the whole listing before the sweep deletes anything; a directory that cannot be opened
// gives an empty list, so nothing is swept.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    names.emplace_back(e->d_name);
  }
  return names;
}

}  // namespace

bool holdsRuntimeCredentials(const std::string& sessionDir) {
  struct stat st {};
  for (const char* name : kRuntimeCredentialFiles) {
    if (::lstat((sessionDir + "/" + name).c_str(), &st) == 0) return true;
  }
  return false;
}

void sweepAbandonedStarts(const std::string& runtimeDir, Clock& clock) {
  for (const std::string& name : entries(runtimeDir)) {
    if (!name.starts_with(kSessionDirPrefix)) continue;
    const std::string dir = runtimeDir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink named like a session is skipped.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !holdsRuntimeCredentials(dir)) continue;
    // Must precede removeTree: the management password for reaching the tunnel is in this
    // directory.
    stopSessionProcess(dir, clock);
    removeTree(dir);
  }
}

}  // namespace pelmar
