#include "ops/connect.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/patterns.h"
#include "base/secret.h"
#include "base/text.h"
#include "ops/device_store.h"
#include "ops/helper_launch.h"
#include "ops/tunnel_control.h"
#include "portal/endpoints.h"
#include "store/tunnel_lock.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

// What the progress line says while each step runs.
constexpr std::string_view kCheckingTunnel = "Checking the tunnel…";
constexpr std::string_view kFetchingServers = "Fetching the server list…";
constexpr std::string_view kEnrolling = "Enrolling this computer…";
constexpr std::string_view kCheckingDevice = "Checking this computer's device…";
constexpr std::string_view kRequestingGrant = "Requesting a connection grant…";
constexpr std::string_view kCheckingProfile = "Checking the profile…";
constexpr std::string_view kStarting = "Starting OpenVPN…";

// Step 1: only a recorded tunnel that OpenVPN reports as gone (or no record)
// lets a new one start.
Result<void> refuseRunningTunnel(const Env& env) {
  const TunnelStatus status = currentTunnel(env);
  if (status.Phase == TunnelPhase::kDisconnected) return {};
  if (status.Phase == TunnelPhase::kUnavailable) {
    return fail(Error::wrap("existing VPN state cannot be verified",
                            status.Err ? *status.Err : Error("VPN did not report a known state")));
  }
  return fail("already " + std::string(commandLineWord(status.Phase)) + " to " + status.ServerID +
              "; disconnect or switch first");
}

// Records the started tunnel; without a record nothing could reach it again,
// so on failure it is told to stop.
Result<void> saveOrStop(const TunnelState& state, const Env& env) {
  Clock& clock = env.clock();
  auto saved = saveTunnelState(env, state);
  if (!saved) (void)managementCommand(state, "signal SIGTERM", clock);
  return saved;
}

// A helper that reported its failure stopped what it started; one that was
// killed (or whose sudo was) may have left a tunnel running, which it is
// asked to stop now. Either way the launch's error is the result.
Result<void> failedLaunch(const Error& launchError, std::ostream& out, const Env& env) {
  if (!helperEndedUnheard(launchError)) {
    (void)forgetPendingStart(env);
    return fail(launchError);
  }
  // A failure here keeps the note for the next command.
  if (auto settled = settleInterruptedConnectLocked(env); settled) {
    for (const std::string& line : lostTunnelLines(*settled))
      out << line << '\n';
  }
  return fail(launchError);
}

Result<void> waitConnected(const ServerChoice& selected, std::ostream& out, const Env& env, Progress& progress) {
  Clock& clock = env.clock();
  for (int poll = 1; poll <= kConnectPolls; ++poll) {
    progress.step("Waiting for the tunnel… " + std::to_string(poll - 1) + " s");
    // Only the phase counts: an unreadable state is waited through like kConnecting.
    const TunnelStatus status = currentTunnel(env);
    if (status.Phase == TunnelPhase::kConnected) {
      progress.clear();
      // The name comes from the portal: no control character reaches the terminal.
      out << "Connected to " << printable(selected.Name) << ".\n";
      return {};
    }
    if (status.Phase == TunnelPhase::kDisconnected && poll > kDisconnectedGracePolls) {
      return fail("VPN disconnected before it became ready");
    }
    clock.sleep(kConnectPollPause);
  }
  return fail("VPN did not report a connection within one minute");
}

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back on this thread from the
// helper's launch until its tunnel is recorded (or told to stop): ended in
// between, this process would leave a tunnel that nothing records. What
// arrived meanwhile is delivered when the scope ends. The helper gets a
// terminal's signals itself and ends its start in order; the launched
// programs start with nothing blocked.
class HeldStopSignals {
 public:
  HeldStopSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaddset(&held, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &old_);
  }
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;
  ~HeldStopSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Shows the step with the seconds it has taken so far, once a second, while
// the caller blocks (the helper waits up to 25 s for the VPN server).
class ProgressTicker {
 public:
  ProgressTicker(Progress& progress, std::string_view text) : progress_(progress), text_(text) {
    progress_.step(text_);
    thread_ = std::thread([this] { run(); });
  }
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  ~ProgressTicker() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (int seconds = 1;; ++seconds) {
      if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) return;
      progress_.step(text_ + " " + std::to_string(seconds) + " s");
    }
  }

  Progress& progress_;
  std::string text_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

Result<void> preflightHelper(bool enrolling, ProcessRunner& runner) {
  return helperPreflight(enrolling, runner);
}

Result<ServerChoice> selectServer(const std::vector<ServerChoice>& servers, std::string_view requested) {
  if (requested.empty() && servers.size() == 1) return servers.front();
  if (!requested.empty()) {
    for (const ServerChoice& s : servers) {
      if (s.ID == requested && fullMatch(patterns().serverID, s.ID)) return s;
    }
    return fail("server is not available to this account");
  }
  return fail("choose a server: pelmar connect SERVER_ID");
}

Result<void> connectTunnel(const ClientSession& session, std::string_view requested, std::ostream& out,
                           const ConnectSeams& seams) {
  Progress& progress = seams.progress;
  progress.step(kCheckingTunnel);
  // Held until the record is saved: a second connect waits here and then
  // finds this one's tunnel.
  const Env& env = seams.env;
  Clock& clock = env.clock();
  auto lock = lockTunnel(env);
  if (!lock) return fail(lock.error());
  // An interrupted connect's tunnel first: never a second OpenVPN beside it.
  auto settled = settleInterruptedConnectLocked(env);
  if (!settled) return fail(settled.error());
  for (const std::string& line : lostTunnelLines(*settled))
    out << line << '\n';
  if (auto free = refuseRunningTunnel(env); !free) return free;

  progress.step(kFetchingServers);
  auto servers = listServers(session, clock);
  if (!servers) return fail(servers.error());
  auto selected = selectServer(*servers, requested);
  if (!selected) return fail(selected.error());

  const bool enrolling = noStoredDevice(env, session.Username, selected->ID);
  auto usable = seams.preflight ? seams.preflight(enrolling) : preflightHelper(enrolling, env.runner());
  if (!usable) return usable;
  progress.step(enrolling ? kEnrolling : kCheckingDevice);
  auto device = deviceForServer(session, selected->ID, env);
  if (!device) return fail(device.error());

  progress.step(kRequestingGrant);
  auto grant = grantForDevice(session, device->ID, selected->ID, clock);
  if (!grant) return fail(grant.error());

  // The helper gets the very bytes deviceForServer checked, whatever happens
  // to the file meanwhile; the helper matches them against the portal's
  // catalog again itself.
  progress.step(kCheckingProfile);

  {
    HeldStopSignals held;
    // Noted before the launch and forgotten once the tunnel is recorded: this
    // process killed in between leaves the note, and the next command has
    // the helper stop what it started.
    if (auto noted = notePendingStart(env, selected->ID); !noted) return noted;
    // Started with the stop signals held, like this thread.
    ProgressTicker ticker(progress, kStarting);
    auto state = seams.launch ? seams.launch(device->Profile, session, grant->view(), selected->ID)
                              : launchHelper(device->Profile, session, grant->view(), selected->ID, env.runner());
    ticker.stop();
    if (!state) return failedLaunch(state.error(), out, env);
    if (auto saved = saveOrStop(*state, env); !saved) return saved;
    (void)forgetPendingStart(env);
  }
  lock->release();
  return waitConnected(*selected, out, env, progress);
}

Result<void> connectForCommandLine(std::string_view requested, std::ostream& out, const ConnectSeams& seams) {
  auto session = loadSession(seams.env);
  if (!session) return fail(session.error());
  return connectTunnel(*session, requested, out, seams);
}

namespace {

// A switch's stop: the recorded tunnel, and what an interrupted connect left
// (said on out), so that no start note outlives the switch.
Result<void> stopForSwitch(std::ostream& out, const Env& env) {
  auto stopped = disconnect(env);
  if (!stopped) return fail(stopped.error());
  for (const std::string& line : *stopped)
    out << line << '\n';
  return {};
}

}  // namespace

Result<void> switchForCommandLine(std::string_view server, std::ostream& out, const ConnectSeams& seams) {
  if (auto stopped = stopForSwitch(out, seams.env); !stopped) return stopped;
  auto session = loadSession(seams.env);
  if (!session) return fail(session.error());
  return connectTunnel(*session, server, out, seams);
}

Result<void> connectForController(std::string_view requested, std::ostream& out, const Env& env,
                                  const ControllerConnectFlow& connect) {
  auto session = loadSession(env);
  if (!session) return fail(session.error());
  return connect(*session, requested, out);
}

Result<void> switchForController(std::string_view server, std::ostream& out, const Env& env,
                                 const ControllerConnectFlow& connect) {
  auto session = loadSession(env);
  if (!session) return fail(session.error());
  if (server.empty()) return fail(std::string(kSwitchNeedsServer));
  if (auto stopped = stopForSwitch(out, env); !stopped) return stopped;
  return connect(*session, server, out);
}

Result<void> finishConnect(const TunnelState& state, const ServerChoice& selected, std::ostream& out, const Env& env,
                           Progress& progress) {
  if (auto saved = saveOrStop(state, env); !saved) return saved;
  return waitConnected(selected, out, env, progress);
}

}  // namespace pelmar
