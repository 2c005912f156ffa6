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
class SystemWatchHost final : public WatchHost {
 public:
  SystemWatchHost(AgentHost& agent, Clock& clock, int journalFd)
      : agent_(agent), clock_(clock), journalFd_(journalFd) {}

  TunnelSighting look() override { return lookAtTunnel(clock_); }

  Result<clientSession> session() override { return signedInSession(clock_); }

  bool canControl() override { return agent_.standardInputIsTerminal() || agent_.unattendedVPNAvailable(); }

  PortalCheck portal(const clientSession& session, const std::string& serverID) override {
    return checkPortalSession(session, serverID, clock_);
  }

  Result<void> reconnect(const clientSession& session, const TunnelSighting& dropped) override {
    return reconnectDropped(session, dropped, clock_);
  }

  Result<void> nudge() override { return nudgeTunnel(clock_); }

  void notify(const std::string& line) override { notifyDesktop(line, journalFd_); }

 private:
  AgentHost& agent_;
  Clock& clock_;
  int journalFd_;
};

// The actions' host while the task runs: kConnecting while it reconnects.
class ReconnectAwareHost final : public AgentHost {
 public:
  ReconnectAwareHost(AgentHost& inner, TunnelWatch& watch) : inner_(inner), watch_(watch) {}
  bool standardInputIsTerminal() override { return inner_.standardInputIsTerminal(); }
  bool unattendedVPNAvailable() override { return inner_.unattendedVPNAvailable(); }
  std::string helperUnavailableReason() override { return inner_.helperUnavailableReason(); }
  Result<void> connectTunnel(const clientSession& session, std::string_view requested, std::ostream& out) override {
    auto connected = inner_.connectTunnel(session, requested, out);
    // The controller saw this tunnel connected: should it drop, it comes back.
    if (connected) {
      if (auto recorded = recordedTunnel()) {
        recorded->Phase = TunnelPhase::kConnected;
        watch_.sawConnected(std::move(*recorded));
      }
    }
    return connected;
  }
  bool reconnecting() override { return watch_.reconnecting(); }
  std::optional<agentReconnect> reconnectProgress() override {
    auto p = watch_.progress();
    if (!p) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::seconds>(p->NextAt - inner_.clock().now()).count();
    return agentReconnect{p->ServerID, p->Name, p->Try, left > 0 ? left : 0, p->Stopped};
  }
  Clock& clock() override { return inner_.clock(); }

 private:
  AgentHost& inner_;
  TunnelWatch& watch_;
};

bool reconnectTurnedOff() {
  const char* setting = std::getenv(kReconnectSetting);
  return setting != nullptr && std::string_view(setting) == "0";
}

}  // namespace

struct WatchTask::State {
  State(std::shared_ptr<std::mutex> mu, AgentHost& agent, Clock& clock, int journalFd)
      : actionMu(std::move(mu)),
        system(agent, clock, journalFd),
        watch(system, clock, *actionMu),
        host(agent, watch),
        stop(::eventfd(0, EFD_CLOEXEC)) {}

  void run() {
    auto events = WakeEvents::open();
    auto nextTick = std::chrono::steady_clock::now() + kWatchInterval;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
      const WakeEvent e = events->wait(stop.get(), std::max(left, std::chrono::milliseconds(0)));
      if (e == WakeEvent::Stop) return;
      if (e == WakeEvent::Wake) {
        watch.check(WatchTrigger::Wake);
      } else if (e == WakeEvent::RouteChange) {
        watch.check(WatchTrigger::RouteChange);
      } else if (std::chrono::steady_clock::now() >= nextTick) {
        watch.check(WatchTrigger::Tick);
      } else {
        continue;
      }
      nextTick = std::chrono::steady_clock::now() + kWatchInterval;
    }
  }

  std::shared_ptr<std::mutex> actionMu;
  SystemWatchHost system;
  TunnelWatch watch;
  ReconnectAwareHost host;
  UniqueFd stop;
};

std::shared_ptr<WatchTask> WatchTask::start(std::shared_ptr<std::mutex> actionMu, AgentHost& host, Clock& clock,
                                            int journalFd) {
  if (reconnectTurnedOff()) return nullptr;
  auto state = std::make_shared<State>(std::move(actionMu), host, clock, journalFd);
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

AgentHost& WatchTask::host() {
  return state_->host;
}

}  // namespace pelmar
