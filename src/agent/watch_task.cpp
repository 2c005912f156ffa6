#include "agent/watch_task.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/desktop_notify.h"
#include "agent/wake_events.h"
#include "agent/watcher.h"
#include "base/unique_fd.h"
#include "ops/connect.h"
#include "portal/api.h"
#include "portal/endpoints.h"
#include "portal/session.h"
#include "store/tunnel_lock.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

// The real record, OpenVPN, portal, connect flow and desktop.
class SystemWatchHost final : public WatchHost {
 public:
  SystemWatchHost(AgentHost& agent, Clock& clock, int journalFd)
      : agent_(agent), clock_(clock), journalFd_(journalFd) {}

  TunnelSighting look() override {
    // The lock keeps a disconnect of another process (which stops OpenVPN
    // first and removes the record after) from being seen half done.
    auto lock = lockTunnel(clock_);
    if (!lock) return TunnelSighting{.Word = "unavailable"};
    auto state = loadTunnelState();
    if (!state) return TunnelSighting{.Word = state.error().isNotExist() ? "disconnected" : "unavailable"};
    const tunnelStatus status = currentTunnel(clock_);
    return TunnelSighting{
        .Word = status.Err ? "unavailable" : status.Word, .ServerID = state->ServerID, .Port = state->Port};
  }

  Result<clientSession> session() override { return loadSession(clock_); }

  bool canControl() override { return agent_.standardInputIsTerminal() || agent_.unattendedVPNAvailable(); }

  PortalCheck portal(const clientSession& session, const std::string& serverID) override {
    std::vector<serverChoice> list;
    ApiReply reply = apiCall(session.Origin, session.Cookie.view(), "GET", kServersPath, {}, decodeInto(list), clock_);
    PortalCheck check{.Name = serverID};
    if (reply.error) {
      const int status = reply.response ? reply.response->Status : 0;
      if (status == 401 || status == 403) check.Refusal = *reply.error;
      return check;
    }
    for (const serverChoice& s : list) {
      if (s.ID == serverID && !s.Name.empty()) {
        check.Name = s.Name;
        break;
      }
    }
    return check;
  }

  Result<void> reconnect(const clientSession& session, const TunnelSighting& dropped) override {
    // The launch runs while the connect flow holds the tunnel lock: a
    // disconnect that removed the dropped record since the last look is seen
    // there, and nothing is started.
    HelperLaunch guarded = [dropped](std::string_view profile, const clientSession& s, std::string_view grant,
                                     std::string_view serverID, std::int64_t deviceID) -> Result<tunnelState> {
      auto state = loadTunnelState();
      if (!state || state->ServerID != dropped.ServerID || state->Port != dropped.Port)
        return fail(Error("the VPN was disconnected meanwhile"));
      return launchHelper(profile, s, grant, serverID, deviceID);
    };
    std::ostringstream discard;  // the success line is for terminals
    return connectTunnel(session, dropped.ServerID, discard,
                         ConnectSeams{.launch = std::move(guarded), .clock = clock_, .progress = noProgress()});
  }

  Result<void> nudge() override {
    auto state = loadTunnelState();
    if (!state) return fail(state.error());
    auto lines = managementCommand(*state, "signal SIGUSR1", clock_);
    if (!lines) return fail(lines.error());
    return {};
  }

  void notify(const std::string& line) override { notifyDesktop(line, journalFd_); }

 private:
  AgentHost& agent_;
  Clock& clock_;
  int journalFd_;
};

// The actions' host while the task runs: "connecting" while it reconnects.
class ReconnectAwareHost final : public AgentHost {
 public:
  ReconnectAwareHost(AgentHost& inner, TunnelWatch& watch) : inner_(inner), watch_(watch) {}
  bool standardInputIsTerminal() override { return inner_.standardInputIsTerminal(); }
  bool unattendedVPNAvailable() override { return inner_.unattendedVPNAvailable(); }
  Result<void> connectTunnel(const clientSession& session, std::string_view requested, std::ostream& out) override {
    auto connected = inner_.connectTunnel(session, requested, out);
    // The controller saw this tunnel connected: should it drop, it comes back.
    if (connected) {
      if (auto state = loadTunnelState())
        watch_.sawConnected(TunnelSighting{.Word = "connected", .ServerID = state->ServerID, .Port = state->Port});
    }
    return connected;
  }
  bool reconnecting() override { return watch_.reconnecting(); }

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
