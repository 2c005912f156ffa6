#include "helper/abort_signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/clock.h"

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

Result<void> writeHelperReply(int fd, std::string_view reply) {
  const Deadline deadline = std::chrono::steady_clock::now() + kHelperReplyDeadline;
  for (;;) {
    const auto left = timeLeft(deadline).count();
    if (left <= 0) return failErrno(ETIMEDOUT, "write reply");
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failErrno(errno, "write reply");
    if (ready == 0) continue;
    if ((p.revents & POLLOUT) == 0) return failErrno(EPIPE, "write reply");
    const ssize_t n = ::write(fd, reply.data(), reply.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failErrno(errno, "write reply");
    reply.remove_prefix(static_cast<size_t>(n));
    if (reply.empty()) return {};
  }
}

}  // namespace pelmar
