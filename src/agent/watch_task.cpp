#include "agent/watch_task.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/desktop_notify.h"
#include "agent/wake_events.h"
#include "agent/watcher.h"
#include "base/unique_fd.h"
#include "ops/sign_in.h"
#include "ops/tunnel_watch.h"

namespace pelmar {

namespace {

// The real record, OpenVPN, portal, connect flow and desktop.
class RealWatchSystem final : public WatchSystem {
 public:
  RealWatchSystem(AgentSystem& agent, const Env& env, int journalFd)
      : agent_(agent), env_(env), journalFd_(journalFd) {}

  // OpenVPN's state as the follower knows it, when it does: no management
  // exchange per look.
  TunnelSighting look() override {
    if (TunnelFollower* f = agent_.follower()) return lookAtTunnel(env_, *f);
    return lookAtTunnel(env_);
  }

  Result<ClientSession> session() override { return signedInSession(env_); }

  HelperAccess canControl() override {
    return agent_.standardInputIsTerminal() ? HelperAccess::kAllowed : agent_.helperAccess();
  }

  std::string whyNoControl() override {
    std::string reason = agent_.helperUnavailableReason();
    return reason.empty() ? WatchSystem::whyNoControl() : reason;
  }

  PortalCheck portal(const ClientSession& session, const std::string& serverID) override {
    return checkPortalSession(session, serverID, env_.clock());
  }

  Result<void> reconnect(const ClientSession& session, const TunnelSighting& dropped) override {
    const auto yielded = yieldManagement(agent_);
    auto back = reconnectDropped(session, dropped, env_);
    if (!back) agent_.forgetHelperAccess();
    return back;
  }

  Result<void> nudge() override {
    const auto yielded = yieldManagement(agent_);
    return nudgeTunnel(env_);
  }

  void notify(const std::string& line) override { notifyDesktop(line, journalFd_); }
  void notifyEvenWithWindow(const std::string& line) override { notifyDesktop(line, journalFd_, true); }

 private:
  AgentSystem& agent_;
  const Env& env_;
  int journalFd_;
};

// The actions' system while the task runs: kConnecting while it reconnects.
class ReconnectAwareSystem final : public AgentSystem {
 public:
  ReconnectAwareSystem(AgentSystem& inner, TunnelWatch& watch) : inner_(inner), watch_(watch) {}
  bool standardInputIsTerminal() override { return inner_.standardInputIsTerminal(); }
  bool unattendedVPNAvailable() override { return inner_.unattendedVPNAvailable(); }
  HelperAccess helperAccess() override { return inner_.helperAccess(); }
  void forgetHelperAccess() override { inner_.forgetHelperAccess(); }
  std::string helperUnavailableReason() override { return inner_.helperUnavailableReason(); }
  Result<void> connectTunnel(const ClientSession& session, std::string_view requested, std::ostream& out) override {
    auto connected = inner_.connectTunnel(session, requested, out);
    // The controller saw this tunnel connected: should it drop, it comes back.
    if (connected) {
      if (auto recorded = recordedTunnel(inner_.env())) {
        recorded->Phase = TunnelPhase::kConnected;
        watch_.sawConnected(std::move(*recorded));
      }
    }
    return connected;
  }
  bool reconnecting() override { return watch_.reconnecting(); }
  std::optional<AgentReconnect> reconnectProgress() override {
    auto p = watch_.progress();
    if (!p) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::seconds>(p->NextAt - inner_.env().clock().now()).count();
    return AgentReconnect{p->ServerID, p->Name, p->Try, left > 0 ? left : 0, p->Stopped};
  }
  const Env& env() override { return inner_.env(); }
  void startFollowing() override { inner_.startFollowing(); }
  TunnelFollower* follower() override { return inner_.follower(); }

 private:
  AgentSystem& inner_;
  TunnelWatch& watch_;
};

bool reconnectTurnedOff(const Env& env) {
  return env.settings().reconnect == "0";
}

}  // namespace

struct WatchTask::State {
  State(std::shared_ptr<std::mutex> mu, AgentSystem& agent, const Env& environment, int journalFd)
      : actionMu(std::move(mu)),
        env(environment),
        agentSys(agent),
        system(agent, environment, journalFd),
        watch(system, environment.clock(), *actionMu, reconnectHeldSetting(environment.settings().reconnectHeld)),
        sys(agent, watch),
        stop(::eventfd(0, EFD_CLOEXEC)) {}

  void run() {
    auto events = WakeEvents::open(env);
    Deadline nextTick = env.clock().deadlineAfter(kWatchInterval);
    for (;;) {
      TunnelFollower* follower = agentSys.follower();
      const WakeEvent e = events->wait(stop.get(), timeLeft(nextTick), follower ? follower->changedFd() : -1);
      if (e == WakeEvent::Stop) return;
      if (e == WakeEvent::Wake) {
        watch.check(WatchTrigger::Wake);
      } else if (e == WakeEvent::RouteChange) {
        watch.check(WatchTrigger::RouteChange);
      } else if (e == WakeEvent::TunnelChange) {
        // OpenVPN said something new (a drop, its own reconnect, its exit):
        // looked at now, not at the next tick. A follower that stopped knowing
        // has yielded the interface to whoever acts on the tunnel, or waits
        // for an OpenVPN that does not answer: the tick looks later.
        if (!follower->known()) continue;
        watch.check(WatchTrigger::Tick);
      } else if (timeLeft(nextTick).count() == 0) {
        watch.check(WatchTrigger::Tick);
      } else {
        continue;
      }
      nextTick = env.clock().deadlineAfter(kWatchInterval);
    }
  }

  std::shared_ptr<std::mutex> actionMu;
  const Env& env;
  AgentSystem& agentSys;
  RealWatchSystem system;
  TunnelWatch watch;
  ReconnectAwareSystem sys;
  UniqueFd stop;
};

std::shared_ptr<WatchTask> WatchTask::start(std::shared_ptr<std::mutex> actionMu, AgentSystem& sys, const Env& env,
                                            int journalFd) {
  if (reconnectTurnedOff(env)) return nullptr;
  auto state = std::make_shared<State>(std::move(actionMu), sys, env, journalFd);
  if (!state->stop.valid()) return nullptr;
  try {
    // Like the connection tasks, the task may outlive the server and ends
    // with the process; it keeps its own state alive.
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<WatchTask>(new WatchTask(std::move(state)));
}

WatchTask::~WatchTask() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->stop.get(), &one, sizeof one);
}

AgentSystem& WatchTask::sys() {
  return state_->sys;
}

}  // namespace pelmar
