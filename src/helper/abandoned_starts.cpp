#include "helper/abandoned_starts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/process.h"
#include "base/unique_fd.h"
#include "helper/runtime_files.h"
#include "helper/session_files.h"
#include "rootcheck/fixed_paths.h"

namespace pelmar {

namespace {

constexpr size_t kCmdlineCap = 64 * 1024;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    names.emplace_back(e->d_name);
  }
  return names;
}

bool holdsCredentials(const std::string& sessionDir) {
  struct stat st {};
  for (const char* name : kRuntimeCredentialFiles) {
    if (::lstat((sessionDir + "/" + name).c_str(), &st) == 0) return true;
  }
  return false;
}

// The NUL-separated arguments of a process, at most kCmdlineCap bytes.
std::vector<std::string> arguments(const std::string& pid) {
  std::vector<std::string> args;
  UniqueFd fd(::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return args;
  std::string data(kCmdlineCap, '\0');
  size_t used = 0;
  while (used < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  for (size_t start = 0; start < data.size();) {
    const size_t end = data.find('\0', start);
    args.push_back(data.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

bool isOpenVPN(const std::string& pid) {
  std::array<char, 256> exe{};
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe.data(), exe.size() - 1);
  return n > 0 && std::string_view(exe.data(), static_cast<size_t>(n)) == kOpenVPNProgram;
}

bool startedFor(const std::string& pid, const std::string& config) {
  const std::vector<std::string> args = arguments(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config" && args[i + 1] == config) return isOpenVPN(pid);
  }
  return false;
}

// The OpenVPN processes started with "--config <sessionDir>/profile.ovpn",
// each held by a handle opened when it was found. The check is made again
// once the handle is open: a process that ended and left its PID to another
// between the first look and the open is not held, and a held one that ends
// later can no longer be signalled, so a stop never reaches a process that
// merely reuses the PID.
std::vector<ProcessHandle> openVPNsOf(const std::string& sessionDir) {
  const std::string config = sessionDir + "/" + kProfileFile;
  std::vector<ProcessHandle> found;
  for (const std::string& name : entries("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!startedFor(name, config)) continue;
    std::optional<ProcessHandle> handle = ProcessHandle::open(static_cast<pid_t>(std::stol(name)));
    if (handle && startedFor(name, config)) found.push_back(std::move(*handle));
  }
  return found;
}

}  // namespace

bool openVPNRunsFor(const std::string& sessionDir) {
  for (const ProcessHandle& process : openVPNsOf(sessionDir)) {
    if (!process.exited()) return true;
  }
  return false;
}

void stopOpenVPNsOf(const std::string& sessionDir, Clock& clock) {
  const std::vector<ProcessHandle> processes = openVPNsOf(sessionDir);
  for (const ProcessHandle& process : processes)
    process.signal(SIGTERM);
  for (auto waited = std::chrono::milliseconds(0); waited < kAbandonedStopWait; waited += kAbandonedStopPause) {
    bool all = true;
    for (const ProcessHandle& process : processes)
      all = all && process.exited();
    if (all) return;
    clock.sleep(kAbandonedStopPause);
  }
  for (const ProcessHandle& process : processes)
    process.signal(SIGKILL);
}

void sweepAbandonedStarts(const std::string& runtimeDir, Clock& clock) {
  for (const std::string& name : entries(runtimeDir)) {
    if (!name.starts_with(kSessionDirPrefix)) continue;
    const std::string dir = runtimeDir + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !holdsCredentials(dir)) continue;
    stopOpenVPNsOf(dir, clock);
    removeTree(dir);
  }
}

}  // namespace pelmar
