#pragma once

// One tunnel change at a time per user: connect (from its status check to the
// saved record) and disconnect hold an exclusive advisory lock on the user's
// pelmar configuration directory itself, so two terminals (or a terminal and
// the controller) cannot both see no tunnel and both start one.

#include <chrono>

#include "base/env.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// A connect holds the lock across its portal calls and the helper's launch;
// a waiter gives up after this long, polling once a pause.
inline constexpr auto kTunnelLockWait = std::chrono::minutes(2);
inline constexpr auto kTunnelLockPause = std::chrono::milliseconds(100);
inline constexpr std::string_view kTunnelLockBusy =
    "another connect, switch or disconnect did not finish within two minutes";

// Held while alive; released when destroyed (or when the process dies).
class TunnelLock {
 public:
  TunnelLock() = default;
  explicit TunnelLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Takes the lock, waiting at most kTunnelLockWait. Without a configuration
// directory there is no record to guard and nothing is locked.
Result<TunnelLock> lockTunnel(const Env& env);

// Takes the lock only if it is free now: not held() when another connect,
// switch or disconnect holds it.
Result<TunnelLock> tryLockTunnel(const Env& env);

}  // namespace pelmar
