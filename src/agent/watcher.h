#pragma once

// The controller's watch over the tunnel it serves: a tunnel that this
// controller saw connected and whose OpenVPN went away while its record
// stayed (nobody ran a disconnect, switch or sign-out, which remove the
// record) is brought back to the same server with the connect flow, under the
// controller's action lock, with growing pauses for at most ten minutes. The
// desktop hears of the loss, the outcome, and of a saved sign-in about to
// expire.
//
// Drops are bounded by the tunnels that do not hold: a tunnel that stayed up
// for kReconnectHeld (from the look that first saw it connected to the first
// look that found it not connected, gone or re-established by OpenVPN on its
// own) was accepted and used, so the drops before it no longer count. A
// healthy tunnel dropped now and then always comes back; a server that closes
// every tunnel soon after it is up is given up on after kReconnectsPerHour
// such tunnels.

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "ops/helper_launch.h"
#include "ops/tunnel_watch.h"

namespace pelmar {

// How often the recorded tunnel is looked at when nothing else happens.
inline constexpr auto kWatchInterval = std::chrono::seconds(10);
// Tries to bring a dropped tunnel back stop once this much time has passed.
inline constexpr auto kReconnectWindow = std::chrono::minutes(10);
// The pauses between tries; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 6> kReconnectPauses{
    std::chrono::seconds(1),  std::chrono::seconds(2),  std::chrono::seconds(5),
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
// An OpenVPN that is still not connected this long after a wake-up is told to
// restart its connection at once ("signal SIGUSR1").
inline constexpr auto kWakeNudgeAfter = std::chrono::seconds(30);
// A server that closes every tunnel soon after it is up is not reconnected
// to for ever: at most this many drops of tunnels that did not hold are
// brought back within an hour.
inline constexpr size_t kReconnectsPerHour = 6;
// A tunnel up this long held: by then its sign-in, the pushed options and
// several keepalive pings have passed, so the server accepted it, while a
// server that refuses tunnels closes them within seconds. PELMAR_RECONNECT_HELD
// (whole seconds, 1 to 3600) sets another value.
inline constexpr auto kReconnectHeld = std::chrono::seconds(30);
// The value of PELMAR_RECONNECT_HELD; kReconnectHeld when unset or not a
// whole number of seconds from 1 to 3600.
std::chrono::seconds reconnectHeldSetting(const std::optional<std::string>& value);
inline constexpr std::string_view kKeepsClosing =
    "the VPN server keeps closing the connection; ask its operators to add auth-gen-token and keepalive to the "
    "server (see Pelmar's operator guide)";
// The desktop is warned this long before the saved sign-in expires.
inline constexpr auto kExpiryWarning = std::chrono::hours(1);

// Everything the watch reaches outside itself. Tests hand in their own.
class WatchSystem {
 public:
  virtual ~WatchSystem() = default;
  // The record and OpenVPN's state, read together under the tunnel lock so
  // that a disconnect from another process is seen whole or not at all.
  virtual TunnelSighting look() = 0;
  virtual Result<ClientSession> session() = 0;
  // The rule of "can_control" for a tunnel that is not connected: a terminal
  // on standard input (kAllowed), or the unattended helper's probe. kUnknown
  // (the probe did not answer in time) is no reason to give up: the launch
  // itself tells.
  virtual HelperAccess canControl() = 0;
  // Why the unattended helper may not be used, once canControl() said kRefused.
  virtual std::string whyNoControl() { return "the unattended VPN helper is not available"; }
  virtual PortalCheck portal(const ClientSession& session, const std::string& serverID) = 0;
  // The connect flow to this server; refuses (without starting anything) when
  // the record is no longer the dropped one once the tunnel lock is held.
  virtual Result<void> reconnect(const ClientSession& session, const TunnelSighting& dropped) = 0;
  // "signal SIGUSR1" to the recorded OpenVPN.
  virtual Result<void> nudge() = 0;
  // One line for the desktop (and the journal); the window, while it runs,
  // tells the tunnel's drops and returns itself.
  virtual void notify(const std::string& line) = 0;
  // The same for a line the window does not tell (the sign-in's expiry).
  virtual void notifyEvenWithWindow(const std::string& line) { notify(line); }
};

enum class WatchTrigger { Tick, Wake, RouteChange };

// The decisions of the watch, one check at a time. check() runs on the
// watcher's own task; reconnecting() may be asked from any task.
class TunnelWatch {
 public:
  TunnelWatch(WatchSystem& sys, Clock& clock, std::mutex& actionMu, std::chrono::seconds heldFor = kReconnectHeld)
      : sys_(sys), clock_(clock), actionMu_(actionMu), heldFor_(heldFor) {}

  // Looks at the tunnel (under the action lock) and acts on what it sees:
  // remembers a connected tunnel, brings back the remembered one when it
  // dropped (returning only when it is back or given up), nudges an OpenVPN
  // that hangs after a wake-up, and warns of the sign-in's expiry.
  void check(WatchTrigger why);

  // True while a dropped tunnel is being brought back: the controller then
  // reports kConnecting in place of kDisconnected.
  bool reconnecting() const { return reconnecting_.load(); }

  // The reconnect in progress: the server, its name, the try that runs or
  // comes next, and when it starts. Once the watch has given up, the same
  // with why (Stopped), for as long as the record stays that tunnel's and it
  // is not up. Safe from any task.
  struct Progress {
    std::string ServerID;
    std::string Name;
    int Try = 0;
    WallTime NextAt{};
    std::string Stopped;  // why the watch gave up; empty while it tries
  };
  std::optional<Progress> progress() const;

  // A connect that this controller carried out saw this tunnel connected;
  // the next check takes it as seen. Safe from any task.
  void sawConnected(TunnelSighting tunnel);

 private:
  void bringBack(TunnelSighting dropped);
  // Remembers the tunnel as seen connected, and since when (`at`, else now,
  // unless it is the tunnel already seen).
  void seeUp(const TunnelSighting& tunnel, std::optional<WallTime> at = std::nullopt);
  void warnOfExpiry();
  // Tells the desktop why the watch stops bringing this tunnel back, and
  // keeps the reason for progress().
  void giveUp(const TunnelSighting& tunnel, const std::string& name, int tries, const Error& reason);

  WatchSystem& sys_;
  Clock& clock_;
  std::mutex& actionMu_;
  std::chrono::seconds heldFor_;
  std::optional<TunnelSighting> seen_;  // the tunnel last seen connected
  std::optional<WallTime> upSince_;     // when seen_ was first seen connected
  std::optional<WallTime> downSince_;   // the first look since then that found it not connected
  // When drops of tunnels that did not hold were brought back, the last hour's.
  std::deque<WallTime> broughtBack_;
  std::string lastName_;  // the name the portal last gave the server
  std::optional<WallTime> wokeAt_;
  std::optional<WallTime> warnedFor_;  // the expiry already warned of
  std::atomic<bool> reconnecting_{false};
  void setProgress(std::optional<Progress> p);
  mutable std::mutex progressMu_;
  std::optional<Progress> progress_;  // guarded by progressMu_
  // The tunnel given up on, and why; guarded by progressMu_.
  std::optional<std::pair<TunnelSighting, Progress>> gaveUp_;
  std::mutex pendingMu_;
  // A tunnel a connect of this controller saw up, and when; guarded by pendingMu_.
  std::optional<std::pair<TunnelSighting, WallTime>> pending_;
};

// The notification texts.
std::string lostText(const std::string& name);
std::string reconnectedText(const std::string& name);
std::string gaveUpText(const std::string& name, const Error& reason);
// "HH:MM" in local time.
std::string expiryText(WallTime expiresAt);

}  // namespace pelmar
