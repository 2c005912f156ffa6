/*
 * Deletes the directories of sessions that no longer run, sparing the most recently modified ones.
 * Candidates are gathered first and the directory stream is closed before anything is removed. The
 * caller's `running` test can exempt a directory; the shorter overload uses sessionProcessRuns for
 * it.
 */
#include "helper/session_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "helper/runtime_files.h"
#include "helper/session_files.h"
#include "helper/session_process.h"

namespace pelmar {

namespace {

struct Finished {
  std::string dir;
  timespec modified;
};

bool newerFirst(const Finished& a, const Finished& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  // Equal times fall back to the path, so the order does not depend on readdir.
  return a.dir > b.dir;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void removeFinishedSessions(const std::string& runtimeDir,
                            const std::function<bool(const std::string& sessionDir)>& running) {
  std::vector<Finished> finished;
  {
    std::unique_ptr<DIR, DirCloser> d(::opendir(runtimeDir.c_str()));
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      if (!name.starts_with(kSessionDirPrefix)) continue;
      const std::string dir = runtimeDir + "/" + name;
      struct stat st {};
      // lstat keeps a symbolic link with the right prefix from counting as a directory.
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || running(dir)) continue;
      finished.push_back({dir, st.st_mtim});
    }
  }
  std::sort(finished.begin(), finished.end(), newerFirst);
  // If kKeptSessionDirs were 5, indexes 0 to 3 would stay and removal start at 4. At 0 the
  // unsigned index would wrap and nothing would be removed.
  for (size_t i = kKeptSessionDirs - 1; i < finished.size(); ++i)
    removeTree(finished[i].dir);
}

void removeFinishedSessions(const std::string& runtimeDir) {
  removeFinishedSessions(runtimeDir, [](const std::string& dir) { return sessionProcessRuns(dir); });
}

}  // namespace pelmar
