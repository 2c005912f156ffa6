#include "agent/watcher.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace pelmar {

namespace {

// Sets a flag for as long as it lives.
class Raised {
 public:
  explicit Raised(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~Raised() { flag_.store(false); }
  Raised(const Raised&) = delete;
  Raised& operator=(const Raised&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::string lostText(const std::string& name) {
  return "VPN connection to " + name + " lost; reconnecting";
}

std::string reconnectedText(const std::string& name) {
  return "Reconnected to " + name;
}

std::string gaveUpText(const std::string& name, const Error& reason) {
  return "Could not reconnect to " + name + ": " + reason.text();
}

std::string expiryText(WallTime expiresAt) {
  const std::time_t t = std::chrono::system_clock::to_time_t(expiresAt);
  std::tm local{};
  ::localtime_r(&t, &local);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
  return std::string("Your VPN sign-in expires at ") + hhmm + "; sign in again to stay connected";
}

std::chrono::seconds reconnectHeldSetting(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 4) return kReconnectHeld;
  int n = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return kReconnectHeld;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 3600) return kReconnectHeld;
  return std::chrono::seconds(n);
}

void TunnelWatch::seeUp(const TunnelSighting& tunnel, std::optional<WallTime> at) {
  if (!seen_ || !seen_->sameTunnel(tunnel) || !upSince_) upSince_ = at.value_or(clock_.now());
  seen_ = tunnel;
  downSince_.reset();
}

void TunnelWatch::sawConnected(TunnelSighting tunnel) {
  std::lock_guard lock(pendingMu_);
  pending_.emplace(std::move(tunnel), clock_.now());
}

void TunnelWatch::check(WatchTrigger why) {
  if (why == WatchTrigger::Wake) wokeAt_ = clock_.now();
  {
    std::lock_guard lock(pendingMu_);
    if (pending_) {
      seeUp(pending_->first, pending_->second);
      pending_.reset();
    }
  }
  TunnelSighting now;
  {
    std::lock_guard lock(actionMu_);
    now = sys_.look();
  }
  {
    // A reason to give up holds for the tunnel given up on while it is down.
    std::lock_guard lock(progressMu_);
    if (gaveUp_ && (!gaveUp_->first.sameTunnel(now) || now.Phase == TunnelPhase::kConnected)) gaveUp_.reset();
  }
  if (now.ServerID.empty()) {
    // No record: nothing runs, or it was stopped on purpose.
    seen_.reset();
    wokeAt_.reset();
    return;
  }
  if (now.Stopping) {
    // Told to stop (by this controller, a terminal or OpenVPN's own exit):
    // whatever comes next for this tunnel is no drop.
    seen_.reset();
    wokeAt_.reset();
    return;
  }
  if (now.Phase == TunnelPhase::kConnected) {
    seeUp(now);
    wokeAt_.reset();
    warnOfExpiry();
    return;
  }
  if (seen_ && !seen_->sameTunnel(now)) seen_.reset();  // a newer tunnel, not yet seen up
  // The seen tunnel is not up (gone, or OpenVPN re-establishing it on its
  // own): it was up until this look at the latest.
  if (seen_ && !downSince_) downSince_ = clock_.now();
  if (now.Phase == TunnelPhase::kDisconnected && seen_) {
    wokeAt_.reset();
    // A tunnel that held was accepted: the drops before it were no fault of the server's.
    if (upSince_ && *downSince_ - *upSince_ >= heldFor_) broughtBack_.clear();
    while (!broughtBack_.empty() && clock_.now() - broughtBack_.front() >= std::chrono::hours(1))
      broughtBack_.pop_front();
    if (broughtBack_.size() >= kReconnectsPerHour) {
      seen_.reset();
      giveUp(now, lastName_.empty() ? now.ServerID : lastName_, 0, Error(std::string(kKeepsClosing)));
      return;
    }
    bringBack(now);
    return;
  }
  if (now.Phase == TunnelPhase::kConnecting && wokeAt_ && clock_.now() - *wokeAt_ >= kWakeNudgeAfter) {
    wokeAt_.reset();
    std::lock_guard lock(actionMu_);
    if (sys_.look().sameTunnel(now)) (void)sys_.nudge();  // the next look tells how it went
  }
}

void TunnelWatch::warnOfExpiry() {
  auto session = sys_.session();
  if (!session) return;
  const auto left = session->ExpiresAt - clock_.now();
  if (left > kExpiryWarning || left <= WallTime::duration::zero()) return;
  if (warnedFor_ == session->ExpiresAt) return;
  warnedFor_ = session->ExpiresAt;
  sys_.notifyEvenWithWindow(expiryText(session->ExpiresAt));
}

std::optional<TunnelWatch::Progress> TunnelWatch::progress() const {
  std::lock_guard lock(progressMu_);
  if (progress_) return progress_;
  if (gaveUp_) return gaveUp_->second;
  return std::nullopt;
}

void TunnelWatch::giveUp(const TunnelSighting& tunnel, const std::string& name, int tries, const Error& reason) {
  {
    std::lock_guard lock(progressMu_);
    gaveUp_.emplace(tunnel,
                    Progress{.ServerID = tunnel.ServerID, .Name = name, .Try = tries, .Stopped = reason.text()});
  }
  sys_.notify(gaveUpText(name, reason));
}

void TunnelWatch::setProgress(std::optional<Progress> p) {
  std::lock_guard lock(progressMu_);
  progress_ = std::move(p);
}

void TunnelWatch::bringBack(TunnelSighting dropped) {
  const Raised busy(reconnecting_);
  struct ClearProgress {
    TunnelWatch& watch;
    ~ClearProgress() { watch.setProgress(std::nullopt); }
  } clearProgress{*this};
  seen_.reset();
  upSince_.reset();
  downSince_.reset();
  const WallTime start = clock_.now();
  std::string name = lastName_.empty() ? dropped.ServerID : lastName_;
  bool announced = false;
  for (size_t attempt = 0;; ++attempt) {
    setProgress(Progress{dropped.ServerID, name, static_cast<int>(attempt) + 1, clock_.now()});
    std::optional<Error> failure;
    {
      std::lock_guard lock(actionMu_);
      const TunnelSighting current = sys_.look();
      // A disconnect, switch, sign-out or another connect changed the record,
      // or a stop was accepted meanwhile: the user decided, and the watch
      // stands back.
      if (!current.sameTunnel(dropped) || current.Stopping) return;
      if (current.Phase == TunnelPhase::kConnected) {
        seeUp(current);
        if (announced) sys_.notify(reconnectedText(name));
        return;
      }
      const int tries = static_cast<int>(attempt) + 1;
      auto session = sys_.session();
      if (!session) {
        giveUp(dropped, name, tries, session.error());
        return;
      }
      PortalCheck portal = sys_.portal(*session, dropped.ServerID);
      if (portal.Name != dropped.ServerID || lastName_.empty()) name = portal.Name;
      setProgress(Progress{dropped.ServerID, name, static_cast<int>(attempt) + 1, clock_.now()});
      lastName_ = name;
      if (portal.Refusal) {
        giveUp(dropped, name, tries, *portal.Refusal);
        return;
      }
      // Only a "no" from sudo stops the watch: a probe that did not answer in
      // time says nothing, and the launch below tells.
      if (sys_.canControl() == HelperAccess::kRefused) {
        giveUp(dropped, name, tries, Error(sys_.whyNoControl()));
        return;
      }
      if (!announced) {
        sys_.notify(lostText(name));
        announced = true;
      }
      // An OpenVPN that is still trying on its own is left to it.
      if (current.Phase == TunnelPhase::kDisconnected) {
        if (auto back = sys_.reconnect(*session, dropped); back) {
          seeUp(sys_.look());
          broughtBack_.push_back(clock_.now());
          sys_.notify(reconnectedText(name));
          return;
        } else {
          failure = back.error();
        }
        // The portal will not grant this device a connection: no later try
        // can change that, so the watch stops at once and names the step
        // that can (the user's, or an administrator's).
        if (const Error* refused = failure->coded(ErrorCode::kDeviceRefused)) {
          giveUp(dropped, name, tries, *refused);
          return;
        }
        // A try that recorded a tunnel of its own and then gave up on it:
        // that record is the one to bring back next.
        const TunnelSighting after = sys_.look();
        if (!after.ServerID.empty()) dropped = after;
      } else {
        failure = Error("VPN is " + std::string(commandLineWord(current.Phase)));
      }
    }
    const auto pause = kReconnectPauses[std::min(attempt, kReconnectPauses.size() - 1)];
    if (clock_.now() + pause - start > kReconnectWindow) {
      giveUp(dropped, name, static_cast<int>(attempt) + 1, *failure);
      return;
    }
    setProgress(Progress{dropped.ServerID, name, static_cast<int>(attempt) + 2, clock_.now() + pause});
    clock_.sleep(pause);
  }
}

}  // namespace pelmar
