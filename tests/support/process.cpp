/*
 * Spawns a child with its three standard streams on pipes and serves them all from one poll loop
 * until both outputs end or the deadline passes. Feeding input and draining both outputs together
 * keeps the child and the test from blocking each other on a full pipe. The child is then reaped
 * and its exit turned into one status number.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pelmar::testing {

namespace {

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// closing null is the end mark posix_spawn expects.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies 0, 1 and 2, while the original pipe ends vanish at
  // exec.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = options.env;
  auto argvC = cStrings(argv);
  auto envC = cStrings(env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argvC.data(), envC.data());
  // The parent then drops its copies of the child's ends; with a write end still open here, the
  // output pipes would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + path);

  ProcessResult result;
  size_t written = 0;
  int inFd = inPipe[1];
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // One deadline covers the whole run; each round below polls only for the time left.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int outFd = outPipe[0], errFd = errPipe[0];
  ::signal(SIGPIPE, SIG_IGN);
  while (outFd >= 0 || errFd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // After EINTR all revents are still zero, so the pass does nothing and the time left is
    // computed anew.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = ::write(inFd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // With SIGPIPE ignored, a child that closed its input shows up as a failed write. The rest
        // of the input is dropped and its output is still collected.
        if (w < 0 || written == options.input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == outFd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string binaryPath(const std::string& name) {
  return std::string(PELMAR_BIN_DIR) + "/" + name;
}
std::string pelmarBinary() {
  return binaryPath("pelmar");
}

std::vector<std::string> baseEnv(std::vector<std::string> extra) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  // Nothing is copied from the test's own environment, so a variable such as HOME reaches the
  // child only when extra names it.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace pelmar::testing
