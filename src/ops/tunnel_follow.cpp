/*
 * A background thread holds a management connection to the recorded tunnel's OpenVPN and publishes
 * the latest status for other threads to read. It sleeps in one poll on a wake-up eventfd, an
 * inotify watch for the record and that connection. The connection and its record are handled by
 * the thread alone, while the published status, the yield count and the stop flag are shared under
 * mu_. A caller that needs the connection free holds a Yield, and the thread reattaches once the
 * last one is gone.
 */
#include "ops/tunnel_follow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>

namespace pelmar {

namespace {

constexpr std::string_view kRecordName = "tunnel.json";

void signalFd(int fd) {
  const std::uint64_t one = 1;
  // The result can be ignored: this nonblocking counter refuses a write only near its maximum,
  // when the descriptor is readable anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
  std::uint64_t count = 0;
  // One read resets the counter to zero, so several wake-ups before it collapse into a single
  // pass.
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// True when the events read name the record.
bool recordEvent(int fd) {
  alignas(inotify_event) std::array<char, 4096> buf{};
  bool named = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return named;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
      if (e->len > 0 && std::string_view(e->name) == kRecordName) named = true;
      // The directory itself went: nothing more will come, look again.
      if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) named = true;
      // The name's length includes its NUL padding: "tunnel.json" takes 16 bytes after a 16-byte
      // header, so the next event starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// Errors are compared by presence only, so a change in an error's text alone does not count as a
// change.
bool sameStatus(const TunnelStatus& a, const TunnelStatus& b) {
  return a.Phase == b.Phase && a.ServerID == b.ServerID && a.Exiting == b.Exiting && a.Since == b.Since &&
         a.Address == b.Address && a.Reason == b.Reason && a.Err.has_value() == b.Err.has_value();
}

}  // namespace

TunnelFollower::TunnelFollower(const Env& env)
    : env_(env),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      changed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

std::unique_ptr<TunnelFollower> TunnelFollower::start(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return nullptr;
  std::unique_ptr<TunnelFollower> f(new TunnelFollower(env));
  if (!f->wake_.valid() || !f->changed_.valid() || !f->inotify_.valid()) return nullptr;
  // Watching the directory rather than the file also catches a record that does not exist yet or
  // is renamed into place. The watch precedes the thread's first look, so no change slips between
  // them.
  if (::inotify_add_watch(
          f->inotify_.get(), dir->c_str(),
          IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return nullptr;
  try {
    f->thread_ = std::thread([raw = f.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return f;
}

TunnelFollower::~TunnelFollower() {
  {
    // stop_ is set before the wake-up so that the woken thread sees it. The notify releases a
    // caller waiting in yield(), and the join keeps the members alive until run() has returned.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  yieldedCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TunnelFollower::wake() {
  signalFd(wake_.get());
}

std::optional<TunnelStatus> TunnelFollower::known() {
  auto record = loadTunnelState(env_);
  if (!record) {
    if (!record.error().isNotExist()) return std::nullopt;
    std::lock_guard lock(mu_);
    // Port 0 marks a published "no record". If the record is gone but the thread still knows a
    // tunnel's port, its status is out of date and is not given.
    if (!known_ || known_->Port != 0) return std::nullopt;
    return known_->Status;
  }
  return knownFor(*record);
}

std::optional<TunnelStatus> TunnelFollower::knownFor(const TunnelState& record) {
  std::lock_guard lock(mu_);
  // All three must match: a new tunnel to the same server on the same port has another secret, and
  // must not get the old one's status.
  if (!known_ || known_->Port != record.Port || known_->ServerID != record.ServerID ||
      known_->Password.view() != record.Secret.view())
    return std::nullopt;
  return known_->Status;
}

TunnelFollower::Yield TunnelFollower::yield() {
  std::unique_lock lock(mu_);
  // Yields are counted, so with two holders the thread stays detached until both are gone. The
  // wait releases mu_, which the thread needs to step aside; after kFollowYieldWait the caller
  // goes on regardless.
  ++yields_;
  wake();
  yieldedCv_.wait_for(lock, kFollowYieldWait, [this] { return yielded_ || stop_; });
  return Yield(this);
}

TunnelFollower::Yield::~Yield() {
  if (f_ == nullptr) return;
  {
    std::lock_guard lock(f_->mu_);
    --f_->yields_;
  }
  f_->wake();
}

void TunnelFollower::publish(std::optional<Known> now) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = known_.has_value() != now.has_value() ||
              (now && (known_->Port != now->Port || !sameStatus(known_->Status, now->Status)));
    // Replaced even when nothing counts as changed, so that a new secret alone still takes effect
    // for knownFor.
    known_ = std::move(now);
  }
  if (changed) signalFd(changed_.get());
}

// Returns true when there is nothing to do until an event arrives, which includes a missing or
// unloadable record, and false when the connection should be tried again after a pause.
bool TunnelFollower::attach() {
  auto record = loadTunnelState(env_);
  if (!record) {
    follow_.reset();
    heldRecord_.reset();
    if (record.error().isNotExist()) {
      publish(Known{.Status = TunnelStatus{.Phase = TunnelPhase::kDisconnected}});
    } else {
      publish(std::nullopt);  // a record that does not load: the callers' own look says why
    }
    return true;
  }
  // Still the record whose OpenVPN is held: nothing to do.
  if (follow_ && heldRecord_ && heldRecord_->Port == record->Port && heldRecord_->ServerID == record->ServerID &&
      heldRecord_->Secret.view() == record->Secret.view())
    return true;
  follow_.reset();
  heldRecord_.reset();
  auto opened = ManagementFollow::open(*record, env_.clock());
  // The secret is cloned because the record itself is moved into heldRecord_ below.
  Known now{.ServerID = record->ServerID, .Port = record->Port, .Password = record->Secret.clone()};
  if (opened) {
    now.Status = opened->status();
    follow_.emplace(std::move(*opened));
    heldRecord_.emplace(std::move(*record));
    publish(std::move(now));
    return true;
  }
  if (managementShowsTunnelGone(opened.error())) {
    // Its OpenVPN is gone: so it stays until a connect records another.
    now.Status = TunnelStatus{.Phase = TunnelPhase::kDisconnected, .ServerID = record->ServerID};
    publish(std::move(now));
    return true;
  }
  publish(std::nullopt);
  return false;
}

void TunnelFollower::run() {
  bool look = true;  // the record (or the held connection) must be looked at again
  size_t failures = 0;
  std::optional<Deadline> retryAt;
  for (;;) {
    bool yielding = false;
    bool justYielded = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      yielding = yields_ > 0;
      if (yielding && !yielded_) {
        // The connection is dropped before yielded_ is set, so a waiter that sees the flag finds
        // it released. Setting look makes the thread attach again after the yield.
        follow_.reset();
        heldRecord_.reset();
        known_.reset();
        yielded_ = true;
        justYielded = true;
        look = true;
      } else if (!yielding) {
        yielded_ = false;
      }
    }
    if (justYielded) {
      yieldedCv_.notify_all();
      signalFd(changed_.get());
    }
    if (!yielding && look && (!retryAt || timeLeft(*retryAt).count() == 0)) {
      look = false;
      retryAt.reset();
      if (attach()) {
        failures = 0;
      } else {
        look = true;
        // The first failure waits for entry 0, the second for entry 1, and once the table is used
        // up its last entry repeats.
        retryAt = env_.clock().deadlineAfter(kFollowRetryPauses[std::min(failures, std::size(kFollowRetryPauses) - 1)]);
        ++failures;
      }
    }
    std::array<pollfd, 3> fds{{{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}, {-1, POLLIN, 0}}};
    if (follow_ && !yielding) fds[2].fd = follow_->fd();
    // At least 1 ms while a retry is due, so poll neither spins on 0 nor takes a negative value as
    // no limit; otherwise it waits for an event.
    const int timeout =
        (!yielding && look && retryAt) ? static_cast<int>(std::max<std::int64_t>(timeLeft(*retryAt).count(), 1)) : -1;
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) drainEventFd(wake_.get());
    // A changed record cancels the pause and starts the retry steps over, since earlier failures
    // may concern another tunnel.
    if (fds[1].revents != 0 && recordEvent(inotify_.get())) {
      look = true;
      failures = 0;
      retryAt.reset();
    }
    // Any event counts, as poll also reports a hang-up or error that was not asked for. An fd of
    // -1 is skipped by poll.
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      if (follow_->readArrived()) {
        Known now{.ServerID = heldRecord_->ServerID,
                  .Port = heldRecord_->Port,
                  .Password = heldRecord_->Secret.clone(),
                  .Status = follow_->status()};
        publish(std::move(now));
      } else {
        // OpenVPN ended the connection: it exited (its port now refuses), or
        // something broke; a new look tells which.
        follow_.reset();
        heldRecord_.reset();
        look = true;
      }
    }
  }
}

}  // namespace pelmar
