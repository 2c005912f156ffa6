#include "desktop/state_view.h"

#include <ctime>

namespace pelmar::desktop {

namespace {

struct MarkLook {
  std::string_view name;
  std::string_view colour;
};

MarkLook look(Mark mark) {
  switch (mark) {
    case Mark::kGreen:
      return {"green", "#2e7d32"};
    case Mark::kAmber:
      return {"amber", "#f9a825"};
    case Mark::kRed:
      return {"red", "#c62828"};
    case Mark::kGrey:
      break;
  }
  return {"grey", "#8a8a8a"};
}

}  // namespace

std::string_view markName(Mark mark) {
  return look(mark).name;
}
std::string_view markColour(Mark mark) {
  return look(mark).colour;
}

std::string serverName(const std::vector<AgentServer>& servers, std::string_view id) {
  for (const auto& s : servers) {
    if (s.ID == id && !s.Name.empty()) return s.Name;
  }
  return std::string(id);
}

StateView describeState(const Observation& seen) {
  StateView v;
  if (!seen.busyAction.empty()) {
    if (seen.busyAction == kActionDisconnect) {
      v.text = "Disconnecting…";
    } else {
      const std::string name = serverName(seen.servers, seen.busyServer);
      v.text = name.empty() ? "Connecting…" : "Connecting to " + name + "…";
    }
    v.mark = Mark::kAmber;
    return v;
  }
  if (!seen.controllerReached) {
    v.text = std::string(kControllerNotRunning);
    v.mark = Mark::kRed;
    v.offerStart = true;
    return v;
  }
  if (seen.waiting) {
    v.text = "Waiting for the controller…";
    v.mark = Mark::kAmber;
    return v;
  }
  if (!seen.status) {
    v.text = "Asking the controller…";
    return v;
  }
  const AgentStatus& st = *seen.status;
  const std::string name = serverName(seen.servers, st.ServerID);
  v.canAct = true;
  const std::optional<TunnelPhase> phase = st.phase();
  if (phase == TunnelPhase::kConnected) {
    v.text = "Connected to " + name;
    v.mark = Mark::kGreen;
  } else if (phase == TunnelPhase::kConnecting) {
    v.text = name.empty() ? "Connecting…" : "Connecting to " + name + "…";
    v.mark = Mark::kAmber;
  } else if (phase == TunnelPhase::kDisconnected) {
    v.text = "Disconnected";
    v.mark = Mark::kGrey;
  } else {
    v.text =
        name.empty() ? "The tunnel's state cannot be read" : "The state of the tunnel to " + name + " cannot be read";
    v.mark = Mark::kRed;
    v.offerChecks = true;
  }
  return v;
}

std::string_view serverButtonLabel(const std::optional<AgentStatus>& status, std::string_view serverID) {
  if (!status || status->ServerID.empty() || status->phase() == TunnelPhase::kDisconnected) return "Connect";
  if (status->ServerID == serverID) return "Connected";
  return "Switch";
}

std::string sessionLine(std::string_view username, WallTime expiresAt) {
  const std::time_t t = std::chrono::system_clock::to_time_t(expiresAt);
  std::tm local{};
  ::localtime_r(&t, &local);
  char hhmm[16];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
  return "Signed in as " + std::string(username) + " until " + hhmm;
}

}  // namespace pelmar::desktop
