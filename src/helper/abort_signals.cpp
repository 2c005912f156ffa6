#include "helper/abort_signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace pelmar {

namespace {

volatile std::sig_atomic_t interruptedBy = 0;

void recordSignal(int sig) {
  if (interruptedBy == 0) interruptedBy = sig;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

void installHelperSignalHandling() {
  struct sigaction record {};
  record.sa_handler = recordSignal;
  sigemptyset(&record.sa_mask);
  record.sa_flags = 0;  // no SA_RESTART: a blocking wait returns early and the next step sees the signal
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::sigaction(sig, &record, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&set, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

Result<void> checkHelperNotInterrupted() {
  const int sig = interruptedBy;
  if (sig != 0) return fail("VPN start interrupted by " + signalName(sig));
  return {};
}

void resetHelperInterruption() {
  interruptedBy = 0;
}

namespace {

// The child's whole life: everything but fd closed (the helper lock among
// them), then the reply written, however long that takes. Exits 0, or with
// the errno of the failed write.
[[noreturn]] void writeInChild(int fd, std::string_view reply) {
  if (fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0U, 0U);
  // Waits on a pipe the reader made non-blocking.
  const int err = writeFully(fd, reply, WhenFull::kWaitForRoom);
  if (err != 0) ::_exit(err < 256 ? err : EIO);
  ::_exit(0);
}

}  // namespace

Result<void> writeHelperReply(int fd, std::string_view reply, const Clock& clock) {
  return writeToCallerWithin(fd, reply, clock, "write reply");
}

Result<void> writeToCallerWithin(int fd, std::string_view reply, const Clock& clock, std::string_view what) {
  const Deadline deadline = clock.deadlineAfter(kHelperReplyDeadline);
  const pid_t child = ::fork();
  if (child < 0) return failErrno(errno, what);
  if (child == 0) writeInChild(fd, reply);
  UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  for (;;) {
    const auto left = timeLeft(deadline).count();
    if (left <= 0) break;
    if (exitFd.valid()) {
      pollfd p{exitFd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
    } else {
      ::usleep(10'000);
    }
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) continue;
    if (got < 0) return failErrno(errno, what);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return failErrno(WEXITSTATUS(status), what);
    return failErrno(EIO, what);
  }
  // The reader holds the pipe: the child may never return from its write. It
  // holds nothing else, so the helper goes on without it.
  ::kill(child, SIGKILL);  // not reaped yet, so the PID is still the child's
  return failErrno(ETIMEDOUT, what);
}

}  // namespace pelmar
