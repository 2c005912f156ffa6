#pragma once

// The controller's view of the recorded tunnel, kept from OpenVPN's own
// state notifications on one management connection that it holds, so that a
// status costs no management exchange (and no line in the session's
// openvpn.log) and a drop, OpenVPN's own reconnect or its exit is known the
// moment it happens.
//
// OpenVPN serves one management client at a time: whoever else needs the
// interface (a stop, a connect, a terminal's status) first takes a Yield,
// which closes the held connection until the last Yield is gone.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "tunnel/management_follow.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

// Pauses between tries to take the connection when a try failed without
// showing the tunnel gone (OpenVPN did not answer in time, or another client
// held the interface); the last one repeats until the record changes.
inline constexpr std::chrono::milliseconds kFollowRetryPauses[] = {
    std::chrono::milliseconds(250), std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(15)};
// How long a Yield waits for the held connection to be closed.
inline constexpr auto kFollowYieldWait = std::chrono::seconds(5);

class TunnelFollower {
 public:
  // Starts the follower's task over the env's config directory; nothing when
  // it has none, or inotify, an eventfd or a thread cannot be had (callers
  // then ask OpenVPN per status, as before).
  static std::unique_ptr<TunnelFollower> start(const Env& env);
  ~TunnelFollower();
  TunnelFollower(const TunnelFollower&) = delete;
  TunnelFollower& operator=(const TunnelFollower&) = delete;

  // The status of the tunnel as it is recorded now, when the follower knows
  // it for that very record: kDisconnected without a server when there is no
  // record; what OpenVPN last said on the held connection; kDisconnected with
  // the server when its OpenVPN is gone (its port refuses). Nothing while it
  // does not know (not held yet, yielded, OpenVPN not answering): ask OpenVPN.
  std::optional<TunnelStatus> known();
  // The same for a record the caller has loaded.
  std::optional<TunnelStatus> knownFor(const TunnelState& record);

  // Readable (an eventfd) after every change of what the follower knows.
  int changedFd() const { return changed_.get(); }

  // While one lives the follower holds no management connection.
  class Yield {
   public:
    explicit Yield(TunnelFollower* f) : f_(f) {}
    Yield(Yield&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    Yield& operator=(Yield&&) = delete;
    ~Yield();

   private:
    TunnelFollower* f_;
  };
  // Closes the held connection (waiting at most kFollowYieldWait for the
  // task to do so) and keeps it closed until the Yield goes.
  Yield yield();

 private:
  struct Known {
    std::string ServerID;
    std::int64_t Port = 0;  // 0: no record
    Secret Password;
    TunnelStatus Status;
  };
  explicit TunnelFollower(const Env& env);
  void run();
  // Reads the record and takes the connection to its OpenVPN (or learns that
  // it is gone); false when it should be tried again later.
  bool attach();
  void publish(std::optional<Known> now);
  void wake();

  const Env& env_;
  UniqueFd wake_;     // eventfd: a Yield came or went, or the task must end
  UniqueFd changed_;  // eventfd: what is known changed
  UniqueFd inotify_;  // the config directory: tunnel.json replaced or removed
  // The task's own: the record it follows and its connection.
  std::optional<TunnelState> heldRecord_;
  std::optional<ManagementFollow> follow_;

  std::mutex mu_;
  std::condition_variable yieldedCv_;
  std::optional<Known> known_;  // guarded by mu_
  int yields_ = 0;              // guarded by mu_
  bool yielded_ = false;        // the task holds nothing for the Yields; guarded by mu_
  bool stop_ = false;           // guarded by mu_
  std::thread thread_;
};

}  // namespace pelmar
