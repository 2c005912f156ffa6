#include "helper/abandoned_starts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "helper/runtime_files.h"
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
  for (const char* name : {"profile.ovpn", "auth.txt", "control.txt"}) {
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

// The OpenVPN processes started with "--config <sessionDir>/profile.ovpn".
std::vector<pid_t> openVPNsOf(const std::string& sessionDir) {
  const std::string config = sessionDir + "/profile.ovpn";
  std::vector<pid_t> pids;
  for (const std::string& name : entries("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> args = arguments(name);
    bool named = false;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--config" && args[i + 1] == config) named = true;
    }
    if (named && isOpenVPN(name)) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Gone, or a zombie waiting for whoever adopted it.
bool exited(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 512> stat{};
  const ssize_t n = fd.valid() ? ::read(fd.get(), stat.data(), stat.size() - 1) : -1;
  if (n <= 0) return true;
  const std::string_view text(stat.data(), static_cast<size_t>(n));
  const size_t paren = text.rfind(')');
  return paren != std::string_view::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

}  // namespace

bool openVPNRunsFor(const std::string& sessionDir) {
  for (pid_t pid : openVPNsOf(sessionDir)) {
    if (!exited(pid)) return true;
  }
  return false;
}

void stopOpenVPNsOf(const std::string& sessionDir, Clock& clock) {
  const std::vector<pid_t> pids = openVPNsOf(sessionDir);
  for (pid_t pid : pids)
    ::kill(pid, SIGTERM);
  for (auto waited = std::chrono::milliseconds(0); waited < kAbandonedStopWait; waited += kAbandonedStopPause) {
    bool all = true;
    for (pid_t pid : pids)
      all = all && exited(pid);
    if (all) return;
    clock.sleep(kAbandonedStopPause);
  }
  for (pid_t pid : pids)
    ::kill(pid, SIGKILL);
}

void sweepAbandonedStarts(const std::string& runtimeDir, Clock& clock) {
  for (const std::string& name : entries(runtimeDir)) {
    if (!name.starts_with("session-")) continue;
    const std::string dir = runtimeDir + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !holdsCredentials(dir)) continue;
    stopOpenVPNsOf(dir, clock);
    removeTree(dir);
  }
}

}  // namespace pelmar
