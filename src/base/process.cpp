/*
 * Runs a child process to its end, and signals or checks processes held by descriptor. run() opens
 * the null device and pipes, forks, moves input and output through one poll loop, then waits for
 * the exit and reaps the child. One deadline, taken after the fork, bounds both the loop and the
 * wait; when it expires, the child and its process group are killed.
 */
#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/unique_fd.h"

extern char** environ;

namespace pelmar {

namespace {

// glibc 2.36 declares these without C linkage, so they are called directly.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int pidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U));
}

// The result points into the strings of v, so v must outlive it and stay unchanged. The closing
// null is the end mark execve needs.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(int in, int out, int err, bool ownGroup, const char* path, char* const* argv,
                            char* const* envp) {
  // A child with a time-out leads its own process group, so the kill reaches
  // whatever it started too.
  if (ownGroup) ::setpgid(0, 0);
  // The copies dup2 makes do not carry the close-on-exec flag, so they survive exec while the
  // O_CLOEXEC originals do not.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  // Nothing above 2 reaches the child, whoever opened it and however.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // Every disposition back to the default (an ignored signal stays ignored
  // across exec: the helper ignores SIGTSTP and SIGPIPE, OpenVPN must not),
  // then nothing blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // Unblocking comes after the reset, so a signal that arrived while blocked meets the default
  // action and not a handler inherited from the parent.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  ::_exit(127);
}

class SystemProcessRunner final : public ProcessRunner {
 public:
  explicit SystemProcessRunner(const Clock& clock) : clock_(clock) {}
  Result<ProcessResult> run(const ProcessCommand& command) override;

 private:
  const Clock& clock_;
};

Result<ProcessResult> SystemProcessRunner::run(const ProcessCommand& command) {
  const std::string what = "fork/exec " + command.path;
  // Checked before anything is opened; execve would resolve a relative path against the current
  // directory.
  if (command.path.empty() || command.path[0] != '/') return failErrno(EINVAL, what);

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return failErrno(errno, "open /dev/null");
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (command.input && ::pipe2(inPipe, O_CLOEXEC) != 0) return failErrno(errno, what);
  UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (command.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) return failErrno(errno, what);
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);

  // Both arrays are built before the fork because the child must not allocate memory.
  std::vector<std::string> argv{command.path};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto argvC = cStrings(argv);
  std::vector<std::string> env = command.env.value_or(std::vector<std::string>{});
  auto envC = cStrings(env);
  // An env that is set but empty gives the child no variables at all; only nullopt passes on
  // environ.
  char* const* envp = command.env ? envC.data() : environ;

  const int childIn = command.input ? inRead.get() : devNull.get();
  const int childOut = command.captureOutput ? outWrite.get() : devNull.get();
  const int childErr = command.captureOutput && command.stderrToOutput ? outWrite.get()
                       : command.inheritStderr                         ? 2
                                                                       : devNull.get();
  const pid_t pid = ::fork();
  if (pid < 0) return failErrno(errno, what);
  if (pid == 0)
    execChild(childIn, childOut, childErr, command.timeout.has_value(), command.path.c_str(), argvC.data(), envp);
  // The parent must drop its copies of the child's ends. With outWrite still open here, the read
  // below would never see end of file.
  inRead.reset();
  outWrite.reset();

  ProcessResult result;
  std::optional<Deadline> deadline;
  // With a time-out of 5 s, a child that keeps its pipes open for 3 s has 2 s left to exit.
  if (command.timeout) deadline = clock_.deadlineAfter(*command.timeout);
  Secret& output = result.output;
  if (command.captureOutput) output.reserve(command.outputCap);
  size_t written = 0;
  if (inWrite.valid() && command.input->empty()) inWrite.reset();
  // A blocking write of a large input could stall while the child is itself stuck writing output
  // that nobody reads.
  if (inWrite.valid()) ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

  char buf[16384];
  while (inWrite.valid() || outRead.valid()) {
    // Without a deadline, -1 lets poll wait without limit.
    int wait = -1;
    if (deadline) {
      wait = static_cast<int>(timeLeft(*deadline).count());
      if (wait <= 0) {
        result.timedOut = true;
        break;
      }
    }
    pollfd fds[2];
    int n = 0;
    if (outRead.valid()) fds[n++] = {outRead.get(), POLLIN, 0};
    if (inWrite.valid()) fds[n++] = {inWrite.get(), POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inWrite.get()) {
        const std::string_view in = *command.input;
        const ssize_t w = ::write(inWrite.get(), in.data() + written, in.size() - written);
        // A write may be partial: if 65536 of 100000 bytes are taken, the next round continues at
        // offset 65536.
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading early (EPIPE) just gets no more input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == in.size()) inWrite.reset();
        continue;
      }
      const ssize_t r = ::read(outRead.get(), buf, sizeof buf);
      if (r > 0) {
        // With a cap of 10000 and 9000 bytes held, a read of 2000 keeps 1000 and sets
        // outputTooLarge; later reads keep 0.
        const size_t keep =
            output.size() < command.outputCap ? std::min(command.outputCap - output.size(), size_t(r)) : 0;
        output.append(std::string_view(buf, keep));
        if (keep < static_cast<size_t>(r)) result.outputTooLarge = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file comes only when every holder of the write end has closed it, so a grandchild
        // that keeps it open prolongs the loop.
        outRead.reset();
      }
    }
  }
  // The buffer held raw output, which may be secret.
  zeroBytes(buf, sizeof buf);
  // Leaving the loop early can leave these open; closing the input lets a child still reading it
  // see end of file before the wait.
  inWrite.reset();
  outRead.reset();

  int status = 0;
  if (!result.timedOut && deadline) {
    // Wait for the exit on a descriptor for the child itself (readable once
    // it has exited), bounded by what is left of the time-out. The child is
    // not reaped yet, so its PID cannot name anything else meanwhile.
    UniqueFd exitFd(pidfdOpen(pid));
    // Kills and reaps before reporting, so an error here leaves no zombie. The error number comes
    // in as an argument because kill and waitpid may change errno.
    const auto fail = [&](int err) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return failErrno(err, "wait " + command.path);
    };
    if (!exitFd.valid()) return fail(errno);
    for (;;) {
      const int wait = static_cast<int>(timeLeft(*deadline).count());
      if (wait <= 0) {
        result.timedOut = true;
        break;
      }
      pollfd exitPoll{exitFd.get(), POLLIN, 0};
      const int ready = ::poll(&exitPoll, 1, wait);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return fail(errno);
    }
  }
  // Only a command with a time-out gets here, so -pid names the child's own group. The second kill
  // covers a child that has not reached setpgid yet.
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return failErrno(errno, "wait " + command.path);
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

// Any failure to open the descriptor gives nullopt, not only a missing process.
std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  UniqueFd fd(pidfdOpen(pid));
  if (!fd.valid()) return std::nullopt;
  return ProcessHandle(pid, std::move(fd));
}

bool ProcessHandle::signal(int sig) const {
  return pidfdSendSignal(fd_.get(), sig) == 0;
}

// The zero time-out makes this a check that does not wait. A poll error other than EINTR counts as
// not exited.
bool ProcessHandle::exited() const {
  pollfd exitPoll{fd_.get(), POLLIN, 0};
  while (::poll(&exitPoll, 1, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (exitPoll.revents & POLLIN) != 0;
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner(systemClock());
  return runner;
}

// Signal 11 gives "signal: SIGSEGV"; a signal without an abbreviation falls back to its number.
std::string describeExit(const ProcessResult& r) {
  if (r.termSignal != 0) {
    const char* name = ::sigabbrev_np(r.termSignal);
    std::string text = "signal: ";
    if (r.termSignal == SIGKILL) return text + "killed";
    if (r.termSignal == SIGTERM) return text + "terminated";
    return text + (name ? std::string("SIG") + name : std::to_string(r.termSignal));
  }
  return "exit status " + std::to_string(r.exitStatus);
}

}  // namespace pelmar
