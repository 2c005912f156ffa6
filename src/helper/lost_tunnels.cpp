/*
 * Keeps a one-line owner record in each session directory it is given and uses it later to find
 * tunnels their user has lost track of. recordSessionOwner writes the line, and readSessionOwner
 * parses it back and checks every field again. stopLostTunnels walks the session directories,
 * skips those whose record is unreadable or names another uid, and lets the presence of runtime
 * credentials decide between removing a directory and only stopping its process.
 */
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
  // A directory that cannot be opened gives an empty list, which the caller sees as no sessions.
  std::unique_ptr<DIR, DirCloser> d(::opendir(runtimeDir.c_str()));
  if (!d) return dirs;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (!name.starts_with(kSessionDirPrefix)) continue;
    const std::string dir = runtimeDir + "/" + name;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link with a matching name is left out even when
    // it points to a directory.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(dir);
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace

Result<void> recordSessionOwner(const std::string& sessionDir, const SessionOwner& owner) {
  std::string line = std::to_string(owner.Uid) + " " + owner.ServerID;
  if (!owner.Username.empty()) line += " " + owner.Username + " " + std::to_string(owner.DeviceID);
  return writeSessionRecord(ownerPath(sessionDir), line + "\n");
}

std::optional<SessionOwner> readSessionOwner(const std::string& sessionDir) {
  const std::optional<std::string> line = readSessionRecord(ownerPath(sessionDir));
  if (!line) return std::nullopt;
  std::vector<std::string> fields;
  // Empty fields are kept, so a doubled space raises the field count. For "5 a", start 0 gives
  // "5", start 2 gives "a", and start 4 is past the size of 3 and ends the loop.
  for (size_t start = 0; start <= line->size();) {
    const size_t space = std::min(line->find(' ', start), line->size());
    fields.push_back(line->substr(start, space - start));
    start = space + 1;
  }
  if (fields.size() != 2 && fields.size() != 4) return std::nullopt;
  const auto number = [](const std::string& text, auto& value) {
    // from_chars stops at the first character that does not fit, so it must have reached the end
    // of the text: "12x" is refused, as is a value too large for its type.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  SessionOwner owner;
  if (!number(fields[0], owner.Uid)) return std::nullopt;
  owner.ServerID = fields[1];
  if (!fullMatch(patterns().serverID, owner.ServerID)) return std::nullopt;
  if (fields.size() == 4) {
    owner.Username = fields[2];
    if (!fullMatch(patterns().helperUsername, owner.Username)) return std::nullopt;
    if (!number(fields[3], owner.DeviceID) || owner.DeviceID <= 0) return std::nullopt;
  }
  return owner;
}

std::string journalTunnelName(const SessionOwner& owner) {
  if (owner.Username.empty()) return owner.ServerID + " for uid " + std::to_string(owner.Uid);
  return owner.ServerID + " for " + owner.Username + " (device-" + std::to_string(owner.DeviceID) + ", uid " +
         std::to_string(owner.Uid) + ")";
}

std::vector<SessionOwner> stopLostTunnels(const std::string& runtimeDir, uid_t uid, int keepPort, Clock& clock) {
  std::vector<SessionOwner> stopped;
  // The list is complete before the loop starts, so removing a directory here cannot disturb the
  // reading of runtimeDir.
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
    stopped.push_back(*owner);
  }
  return stopped;
}

}  // namespace pelmar
