#include "helper/lost_tunnels.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/patterns.h"
#include "helper/abandoned_starts.h"
#include "helper/runtime_files.h"
#include "helper/session_files.h"
#include "helper/session_process.h"

namespace pelmar {

namespace {

std::string ownerPath(const std::string& sessionDir) {
  return sessionDir + "/" + kSessionOwnerFile;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<std::string> sessionDirs(const std::string& runtimeDir) {
  std::vector<std::string> dirs;
  std::unique_ptr<DIR, DirCloser> d(::opendir(runtimeDir.c_str()));
  if (!d) return dirs;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (!name.starts_with(kSessionDirPrefix)) continue;
    const std::string dir = runtimeDir + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(dir);
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace

Result<void> recordSessionOwner(const std::string& sessionDir, const SessionOwner& owner) {
  return writeSessionRecord(ownerPath(sessionDir), std::to_string(owner.Uid) + " " + owner.ServerID + "\n");
}

std::optional<SessionOwner> readSessionOwner(const std::string& sessionDir) {
  const std::optional<std::string> line = readSessionRecord(ownerPath(sessionDir));
  if (!line) return std::nullopt;
  const size_t space = line->find(' ');
  if (space == std::string::npos) return std::nullopt;
  SessionOwner owner;
  const char* first = line->data();
  const auto [end, ec] = std::from_chars(first, first + space, owner.Uid);
  if (ec != std::errc() || end != first + space) return std::nullopt;
  owner.ServerID = line->substr(space + 1);
  if (!fullMatch(patterns().serverID, owner.ServerID)) return std::nullopt;
  return owner;
}

std::vector<std::string> stopLostTunnels(const std::string& runtimeDir, uid_t uid, int keepPort, Clock& clock) {
  std::vector<std::string> stopped;
  for (const std::string& dir : sessionDirs(runtimeDir)) {
    const std::optional<SessionOwner> owner = readSessionOwner(dir);
    if (!owner || owner->Uid != uid) continue;
    if (holdsRuntimeCredentials(dir)) {
      // A start whose helper was killed before its tunnel came up: stopped and
      // removed as the next start's sweep would.
      stopSessionProcess(dir, clock);
      removeTree(dir);
      continue;
    }
    const std::optional<SessionProcess> process = readSessionProcess(dir);
    if (!process || process->Port == keepPort || !sessionProcessRuns(dir)) continue;
    stopSessionProcess(dir, clock);
    stopped.push_back(owner->ServerID);
  }
  return stopped;
}

}  // namespace pelmar
