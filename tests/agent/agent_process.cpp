/*
 * Runs the built controller as a child process and speaks to it over its Unix socket. The
 * constructor spawns it with both output streams on pipes, and firstLine and stop read those pipes
 * through collect, which shares the buffers and the stopping_ flag between them. On the socket
 * side, dialAs opens a connection under a chosen user, and exchange sends one framed body and
 * reads until the controller closes.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace pelmar::testing {

namespace {

constexpr uid_t kNobody = 65534;

// The pointers refer into v's strings, so v must stay alive and unchanged while they are used.
// posix_spawn needs the closing null.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

uid_t agentUser() {
  return ::geteuid() == 0 ? kNobody : ::geteuid();
}

void giveToAgentUser(const std::string& path) {
  if (::geteuid() != 0) return;
  const uid_t u = agentUser();
  // lchown changes a symbolic link itself, never the file it points to.
  if (::lchown(path.c_str(), u, u) != 0) throw std::runtime_error("chown " + path);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), u, u) != 0) throw std::runtime_error("chown " + it->path().string());
  }
}

RunningAgent::RunningAgent(const std::string& home) {
  giveToAgentUser(home);
  std::vector<std::string> argv;
  // setpriv replaces itself with the controller, so pid_ is the controller's own PID and signals
  // reach it directly.
  if (::geteuid() == 0) {
    const std::string id = std::to_string(agentUser());
    argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  argv.push_back(pelmarBinary());
  argv.push_back("agent");
  std::vector<std::string> env = baseEnv({"XDG_CONFIG_HOME=" + home});
  int outPipe[2], errPipe[2];
  // Close-on-exec leaves the child only the copies made on descriptors 1 and 2. With the parent's
  // write ends closed too, end of file means the controller's output is over.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  auto argvC = cStrings(argv);
  auto envC = cStrings(env);
  const int rc = ::posix_spawn(&pid_, argvC[0], &actions, nullptr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = UniqueFd(outPipe[0]);
  errFd_ = UniqueFd(errPipe[0]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
}

RunningAgent::~RunningAgent() {
  // After stop, pid_ is -1, which kill would take as every process it may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Reads both pipes together, so a controller that writes much on one cannot block while the other
// is awaited.
void RunningAgent::collect(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (outFd_.valid() || errFd_.valid()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{outFd_.get(), POLLIN, 0}, {errFd_.get(), POLLIN, 0}};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      UniqueFd& fd = i == 0 ? outFd_ : errFd_;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) {
        fd.reset();
        continue;
      }
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      // A full line ends the wait only before stop; after that, reading goes on to the end of both
      // streams.
      if (i == 0 && timeoutMs > 0 && out_.find('\n') != std::string::npos && !stopping_) return;
    }
  }
}

std::string RunningAgent::firstLine() {
  collect(10000);
  const size_t nl = out_.find('\n');
  // With no full line, the error output is returned as well, so a failed comparison shows why the
  // start failed.
  if (nl == std::string::npos) return out_ + err_;
  std::string line = out_.substr(0, nl + 1);
  out_.erase(0, nl + 1);
  return line;
}

int RunningAgent::stop(int sig) {
  ::kill(pid_, sig);
  // Set before collect, and the pipes are drained before waitpid, since a child blocked on a full
  // pipe could not exit.
  stopping_ = true;
  collect(10000);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A controller killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

UniqueFd dialAs(const std::string& path, uid_t uid) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool switchUser = ::geteuid() != uid;
  if (switchUser && ::seteuid(uid) != 0) throw std::runtime_error("seteuid");
  const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept now because switching the user back may overwrite errno.
  const int err = errno;
  if (switchUser && ::seteuid(0) != 0) throw std::runtime_error("seteuid back");
  if (rc != 0) throw std::runtime_error("connect " + path + ": " + std::strerror(err));
  return fd;
}

std::string frame(std::string_view body) {
  // Four length bytes, lowest first, not counting themselves: a 300-byte body starts with 44, 1,
  // 0, 0.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 24) & 0xff)};
  return out.append(body);
}

std::string receiveAll(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0) return got + "<no close>";
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // The marker makes a connection left open differ from the same reply followed by a close.
    if (ready <= 0) return got + "<no close>";
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;  // end of stream, or a reset: the controller closed
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string exchange(int fd, std::string_view body) {
  const std::string bytes = frame(body);
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return "<send failed>";
  return receiveAll(fd);
}

}  // namespace pelmar::testing
