/*
 * Ties a session directory to one OpenVPN process, so that later helper runs can ask about that
 * process or stop it. backgroundedChild finds the daemon's PID and processStartTime its start
 * time, and recordSessionProcess stores both beside the management port. openSessionProcess goes
 * the other way: it reads the record, opens the PID and compares start time and user, and
 * sessionProcessRuns and stopSessionProcess act on its result. Reading fails closed: a file that
 * is missing, malformed or has the wrong owner or mode yields no process, so nothing is signalled
 * through it.
 */
#include "helper/session_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "helper/session_files.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

namespace {

// Ample for a process record: two ints of at most 11 characters, a 20-digit start time, two spaces
// and the newline make 45 bytes.
constexpr size_t kRecordCap = 128;
constexpr size_t kProcFileCap = 4096;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A small file read whole; "" when it cannot be read.
std::string readSmall(const std::string& path, size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return "";
  auto data = readUpTo(fd.get(), cap, path);
  return data ? std::move(*data) : std::string();
}

// The whole text must be the number: "12x", " 12", an empty text and a value too large for T are
// all refused. A minus sign passes only for signed types.
template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits at runs of spaces, tabs and newlines, without empty words. The words are views into text,
// so the string behind it must outlive them; callers keep it in a named variable.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\n").find(text[i]) != std::string_view::npos)
      ++i;
    const size_t start = i;
    while (i < text.size() && std::string_view(" \t\n").find(text[i]) == std::string_view::npos)
      ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The real and effective uid of a process (the "Uid:" line of its status).
std::optional<std::pair<uid_t, uid_t>> processUids(pid_t pid) {
  const std::string status = readSmall("/proc/" + std::to_string(pid) + "/status", kProcFileCap);
  // The leading newline ties the label to the start of a line, so the same letters inside a
  // process name do not match.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const size_t end = status.find('\n', at + 1);
  // Skips the five characters of "\nUid:". If the line has no end, end is npos and substr cuts the
  // huge length to what is there.
  const auto fields = words(std::string_view(status).substr(at + 5, end - at - 5));
  uid_t real = 0, effective = 0;
  if (fields.size() < 2 || !parseNumber(fields[0], real) || !parseNumber(fields[1], effective)) return std::nullopt;
  return std::pair{real, effective};
}

std::optional<uid_t> openVPNUserUid() {
  std::array<char, 1024> buf{};
  passwd pw{};
  passwd* found = nullptr;
  // Only the uid leaves this function, because the strings in pw point into buf. An entry too long
  // for buf counts as not found, and openVPNOwner then accepts root alone.
  if (::getpwnam_r(kOpenVPNUser, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

// Root before OpenVPN drops its privileges, kOpenVPNUser after.
bool openVPNOwner(uid_t uid) {
  if (uid == 0) return true;
  const std::optional<uid_t> nobody = openVPNUserUid();
  return nobody && uid == *nobody;
}

std::string recordPath(const std::string& sessionDir) {
  return sessionDir + "/" + kOpenVPNProcessFile;
}

void stopThroughManagement(const std::string& sessionDir, int port, Clock& clock) {
  if (port < 1024 || port > 65535) return;
  std::string password = readSmall(sessionDir + "/" + kControlFile, kRecordCap);
  Secret secret(std::move(password));
  std::string_view line = secret.view();
  // The password is the file's text without its final newline. If control.txt is gone or empty
  // there is nothing to sign in with, and the stop is given up.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty()) return;
  const TunnelState state{"", port, Secret(line)};
  (void)managementCommand(state, "signal SIGTERM", clock);
}

}  // namespace

// The rename swaps the record in one step, so a reader sees the old line or the new one, never
// half of one. The line must bring its own newline, as readSessionRecord refuses a record without
// it.
Result<void> writeSessionRecord(const std::string& path, std::string_view line) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // A temporary file left by an interrupted write was removed above; O_EXCL then makes sure the
  // bytes go into a newly made file, not through a link or into an existing one.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failErrno(errno, "open " + temporary);
  // The umask can take bits away from the mode given to open, and readSessionRecord wants exactly
  // 0600.
  if (::fchmod(fd.get(), 0600) != 0) return failErrno(errno, "chmod " + temporary);
  if (const int err = writeFully(fd.get(), line); err != 0) return failErrno(err, "write " + temporary);
  if (::fsync(fd.get()) != 0) return failErrno(errno, "sync " + temporary);
  if (fd.reset() != 0) return failErrno(errno, "close " + temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failErrno(errno, "rename " + temporary);
  return {};
}

std::optional<std::string> readSessionRecord(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The checks below use the open descriptor, so
  // they describe the very file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0777) != 0600 ||
      st.st_size <= 0 || static_cast<size_t>(st.st_size) > kRecordCap) {
    return std::nullopt;
  }
  auto read = readUpTo(fd.get(), kRecordCap, path);
  if (!read || read->empty()) return std::nullopt;
  std::string data = std::move(*read);
  // The newline marks a complete record; only the last one is removed.
  if (!data.ends_with('\n')) return std::nullopt;
  data.pop_back();
  return data;
}

// Port 7505, PID 4242 and start time 987654 become "7505 4242 987654"; before the PID is known the
// line is "7505 0 0".
Result<void> recordSessionProcess(const std::string& sessionDir, const SessionProcess& process) {
  return writeSessionRecord(recordPath(sessionDir), std::to_string(process.Port) + " " + std::to_string(process.Pid) +
                                                        " " + std::to_string(process.StartTime) + "\n");
}

std::optional<SessionProcess> readSessionProcess(const std::string& sessionDir) {
  const std::optional<std::string> line = readSessionRecord(recordPath(sessionDir));
  if (!line) return std::nullopt;
  const std::string& data = *line;
  // Checked before the split, since words would also take tabs and newlines as separators.
  if (data.find_first_not_of("0123456789 ") != std::string::npos) return std::nullopt;
  const auto fields = words(data);
  SessionProcess process;
  if (fields.size() != 3 || !parseNumber(fields[0], process.Port) || !parseNumber(fields[1], process.Pid) ||
      !parseNumber(fields[2], process.StartTime) || process.Pid < 0) {
    return std::nullopt;
  }
  return process;
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
  const std::string stat = readSmall("/proc/" + std::to_string(pid) + "/stat", kProcFileCap);
  // The command name in parentheses may hold anything, spaces and ")" too.
  const size_t close = stat.rfind(')');
  // A process that is gone gives an empty text and ends here too.
  if (close == std::string::npos) return std::nullopt;
  const auto fields = words(std::string_view(stat).substr(close + 1));
  // fields[0] is field 3 (the state); the start time is field 22.
  unsigned long long start = 0;
  if (fields.size() < 20 || !parseNumber(fields[19], start)) return std::nullopt;
  return start;
}

std::optional<ProcessHandle> openSessionProcess(const std::string& sessionDir) {
  const std::optional<SessionProcess> record = readSessionProcess(sessionDir);
  // A record that holds only the port names no process, so sessionProcessRuns answers false for
  // it.
  if (!record || record->Pid <= 0) return std::nullopt;
  // Held first, then compared: a process that took over the PID before the
  // open has another start time, and one that takes it over afterwards is
  // not the held one.
  std::optional<ProcessHandle> handle = ProcessHandle::open(record->Pid);
  if (!handle) return std::nullopt;
  const std::optional<unsigned long long> start = processStartTime(record->Pid);
  const auto uids = processUids(record->Pid);
  // Both uids must fit: a set-uid root program started by an ordinary user has effective uid 0 but
  // that user's real uid.
  if (!start || *start != record->StartTime || !uids || !openVPNOwner(uids->first) || !openVPNOwner(uids->second))
    return std::nullopt;
  return handle;
}

bool sessionProcessRuns(const std::string& sessionDir) {
  const std::optional<ProcessHandle> process = openSessionProcess(sessionDir);
  return process && !process->exited();
}

void stopSessionProcess(const std::string& sessionDir, Clock& clock) {
  const std::optional<SessionProcess> record = readSessionProcess(sessionDir);
  if (!record) return;
  if (record->Pid == 0) {
    stopThroughManagement(sessionDir, record->Port, clock);
    return;
  }
  const std::optional<ProcessHandle> process = openSessionProcess(sessionDir);
  if (!process || process->exited()) return;
  process->signal(SIGTERM);
  // Counts pauses, not measured time: 5 s in steps of 100 ms gives up to 50 checks, each followed
  // by a sleep.
  for (auto waited = std::chrono::milliseconds(0); waited < kSessionStopWait; waited += kSessionStopPause) {
    if (process->exited()) return;
    clock.sleep(kSessionStopPause);
  }
  // A stopped process never acts on SIGTERM.
  process->signal(SIGKILL);
}

// Has to run before the parent of the daemon exits; otherwise the daemon passes to another reaper
// and backgroundedChild does not find it.
void becomeChildSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

// The kernel lists children per thread, so the lists of all threads are joined. The launched
// openvpn must have been waited for first, because an unreaped child is still listed and would
// count as a second one.
Result<pid_t> backgroundedChild() {
  std::vector<pid_t> children;
  DirPtr tasks(::opendir("/proc/self/task"));
  if (tasks) {
    while (const dirent* e = ::readdir(tasks.get())) {
      if (e->d_name[0] == '.') continue;
      const std::string list = readSmall(std::string("/proc/self/task/") + e->d_name + "/children", kProcFileCap);
      for (std::string_view word : words(list)) {
        pid_t pid = 0;
        if (parseNumber(word, pid) && pid > 0) children.push_back(pid);
      }
    }
  }
  // An unreadable /proc leaves the list empty and ends in the same error.
  if (children.size() != 1) return fail("OpenVPN did not stay in the background");
  return children.front();
}

}  // namespace pelmar
