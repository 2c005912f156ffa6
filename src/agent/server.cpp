#include "agent/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>

#include "agent/program_watch.h"
#include "agent/watch_task.h"
#include "base/fd_io.h"
#include "base/unix_socket.h"
#include "store/config_dir.h"
#include "store/private_files.h"

namespace pelmar {

namespace {

constexpr int kListenBacklog = 128;
constexpr std::string_view kClientPeer = "controller client";

// One line to the controller's standard error (the user journal under
// systemd), in one write so that lines of concurrent connections never mix.
void journal(int fd, std::string line) {
  line += '\n';
  (void)writeFully(fd, line);  // nowhere left to report a failure
}

// Swallows the connect flow's success line.
class DiscardBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Whether a controller accepts a connection on path before the deadline.
bool controllerAnswers(const std::string& path, Deadline deadline) {
  return dialUnix(path, deadline).has_value();
}

// Looks at the socket path without following a link: nothing there, or a
// stale socket now removed, lets the start go on.
Result<void> clearSocketPath(const std::string& path, Clock& clock) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failErrno(errno, "lstat " + path);
  }
  if (!S_ISSOCK(st.st_mode)) return fail(std::string(kAgentPathNotSocket));
  if (controllerAnswers(path, clock.deadlineAfter(kAgentProbeTimeout))) return fail(std::string(kAgentAlreadyRunning));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno(errno, "remove " + path);
  return {};
}

// SIGINT and SIGTERM go into a pipe that holds one signal: the handler
// writes one byte without blocking, and only the first one matters.
std::atomic<int> signalPipeWrite{-1};

void onStopSignal(int) {
  const int saved = errno;
  const int fd = signalPipeWrite.load();
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return failErrno(errno, "signal pipe");
    auto s = std::unique_ptr<StopSignals>(new StopSignals(UniqueFd(fds[0]), UniqueFd(fds[1])));
    // The stopper acts on the first byte; later signals change nothing.
    signalPipeWrite.store(s->write_.get());
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &s->oldInt_);
    ::sigaction(SIGTERM, &sa, &s->oldTerm_);
    return s;
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipeWrite.store(-1);
  }
  int readFd() const { return read_.get(); }

 private:
  StopSignals(UniqueFd r, UniqueFd w) : read_(std::move(r)), write_(std::move(w)) {}
  UniqueFd read_, write_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// Waits for a stop signal, a change of the program's own file, or for
// runAgent's way out; on a signal or a change it shuts the listener down,
// which makes the pending accept fail.
class ListenerShutdown {
 public:
  static Result<std::unique_ptr<ListenerShutdown>> start(int signalFd, int listenFd, const Clock& clock) {
    UniqueFd done(::eventfd(0, EFD_CLOEXEC));
    if (!done.valid()) return failErrno(errno, "eventfd");
    auto w = std::unique_ptr<ListenerShutdown>(new ListenerShutdown(std::move(done), clock));
    // Watched from before the ready line, so no change after it goes unseen.
    w->program_ = ProgramWatch::open();
    w->thread_ = std::thread([w = w.get(), signalFd, listenFd] { w->run(signalFd, listenFd); });
    return w;
  }
  ~ListenerShutdown() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(done_.get(), &one, sizeof one);
    thread_.join();
  }
  bool stopped() const { return stopped_.load(); }
  // The program file was replaced (an upgrade): the controller ends so that
  // the new program is started.
  bool replaced() const { return replaced_.load(); }

 private:
  ListenerShutdown(UniqueFd done, const Clock& clock) : done_(std::move(done)), clock_(clock) {}
  void run(int signalFd, int listenFd) {
    pollfd fds[3] = {{signalFd, POLLIN, 0}, {done_.get(), POLLIN, 0}, {program_ ? program_->fd() : -1, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) {
        const ProgramChange change = program_->changed(clock_);
        if (change == ProgramChange::kNone) continue;
        replaced_.store(change == ProgramChange::kReplaced);
        stopped_.store(true);
        ::shutdown(listenFd, SHUT_RDWR);
        return;
      }
      if (fds[0].revents != 0) {
        stopped_.store(true);
        ::shutdown(listenFd, SHUT_RDWR);
      }
      return;
    }
  }
  UniqueFd done_;
  const Clock& clock_;
  std::optional<ProgramWatch> program_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> replaced_{false};
  std::thread thread_;
};

// Removes the socket file, then closes the listener, on every way out once
// listening has begun.
class Listener {
 public:
  Listener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~Listener() {
    ::unlink(path_.c_str());
    fd_.reset();
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Accept errors that say nothing about the listener: a connection that went
// away before it was accepted, a signal, or a short lack of descriptors
// (a flood of connections must not stop the controller).
bool transientAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Waits until the peer closes the connection (or sends anything more), or
// the deadline passes.
void awaitPeerClose(int fd, Deadline deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeLeft(deadline).count()));
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

Result<std::uint32_t> peerUID(int fd) {
  if (fd < 0) return failErrno(EINVAL, "peer credentials");
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return failErrno(errno, "peer credentials");
  return static_cast<std::uint32_t>(cred.uid);
}

void serveAgentConnection(UniqueFd conn, std::mutex& actionMu, std::uint32_t ownerUID, const AgentContext& ctx) {
  const Deadline deadline = ctx.env->clock().deadlineAfter(kAgentConnectionDeadline);
  auto peer = peerUID(conn.get());
  if (!peer || *peer != ownerUID) return;

  AgentRequest req;
  if (!readAgentMessage(conn.get(), req, deadline, kClientPeer)) {
    journal(ctx.journalFd, std::string(kInvalidRequest));
    // The client may be gone or out of time already; nothing more to do.
    (void)writeAgentMessage(conn.get(), agentError(Error(std::string(kInvalidRequest))), deadline, kClientPeer);
    return;
  }
  // Whether a reconnect runs is asked while one holds the lock.
  if (req.Version == kAgentProtocolVersion && req.Action == kActionReconnectState && req.ServerID.empty()) {
    (void)writeAgentMessage(conn.get(), reconnectStateReply(*ctx.sys), deadline, kClientPeer);
    return;
  }
  // A command of this user's that talks to OpenVPN itself: the management
  // interface is its own until it closes this connection (or the deadline).
  if (req.Version == kAgentProtocolVersion && req.Action == kActionYieldManagement && req.ServerID.empty()) {
    const auto yielded = yieldManagement(*ctx.sys);
    if (!writeAgentMessage(conn.get(), AgentResponse{.Version = kAgentProtocolVersion, .OK = true}, deadline,
                           kClientPeer))
      return;
    awaitPeerClose(conn.get(), deadline);
    return;
  }
  {
    std::lock_guard lock(actionMu);
    DiscardBuffer discard;
    std::ostream sink(&discard);
    const AgentResponse resp = processAgentRequest(req, sink, *ctx.sys);
    if (auto line = agentJournalLine(req, resp)) journal(ctx.journalFd, std::move(*line));
    // The peer may have gone or the deadline passed during the action.
    (void)writeAgentMessage(conn.get(), resp, deadline, kClientPeer);
  }
  conn.reset();
}

Result<void> runAgent(std::ostream& out, const AgentContext& ctx) {
  if (::geteuid() == 0) return fail(std::string(kAgentRunAsRoot));
  // A journal reader that went away (a closed standard error) must not end
  // the controller: its line's write just fails. Children get SIGPIPE back
  // from the process runner.
  ::signal(SIGPIPE, SIG_IGN);
  // Signals that would end the process by default but mean nothing to the
  // controller (a closed terminal, a stray kill -USR1) are ignored; children
  // start with every signal back at its default.
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2})
    ::signal(sig, SIG_IGN);
  auto path = agentSocketPath(*ctx.env);
  if (!path) return fail(path.error());
  if (auto dir = secureDir(parentDir(*path)); !dir) return fail(dir.error());
  if (auto cleared = clearSocketPath(*path, ctx.env->clock()); !cleared) return fail(cleared.error());

  auto listenFd = listenUnix(*path, kListenBacklog);
  if (!listenFd) return fail(listenFd.error());
  const Listener listener(std::move(*listenFd), *path);
  auto signals = StopSignals::install();
  if (!signals) return fail(signals.error());
  auto stopper = ListenerShutdown::start((*signals)->readFd(), listener.fd(), ctx.env->clock());
  if (!stopper) return fail(stopper.error());
  if (::chmod(path->c_str(), 0600) != 0) return failErrno(errno, "chmod " + *path);

  out << kAgentReadyLine << '\n';
  out.flush();
  ctx.sys->startFollowing();

  // Connection tasks may outlive this call (they end with the process), so
  // they share the lock and the context by value.
  auto actionMu = std::make_shared<std::mutex>();
  // The tunnel watch shares the lock; while it runs, the actions see its system.
  const std::shared_ptr<WatchTask> watch = WatchTask::start(actionMu, *ctx.sys, *ctx.env, ctx.journalFd);
  AgentContext served = ctx;
  if (watch) served.sys = &watch->sys();
  for (;;) {
    UniqueFd conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      const int err = errno;
      if ((*stopper)->stopped()) {
        if ((*stopper)->replaced()) return fail(std::string(kAgentProgramReplaced));
        return {};
      }
      if (transientAcceptError(err)) {
        if (err != EINTR && err != ECONNABORTED) ctx.env->clock().sleep(std::chrono::milliseconds(100));
        continue;
      }
      return failErrno(err, "accept unix " + *path);
    }
    const auto owner = static_cast<std::uint32_t>(::getuid());
    try {
      std::thread([conn = std::move(conn), actionMu, owner, served, watch]() mutable {
        serveAgentConnection(std::move(conn), *actionMu, owner, served);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (a flood of connections): this one is closed
      // unanswered, and the controller goes on serving.
    }
  }
}

}  // namespace pelmar
