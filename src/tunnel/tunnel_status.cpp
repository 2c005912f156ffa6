#include "tunnel/tunnel_status.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/journal.h"
#include "store/private_files.h"
#include "store/tunnel_lock.h"
#include "tunnel/listener_owner.h"
#include "tunnel/management.h"
#include "tunnel/tcp.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

namespace {

// OpenVPN's state words and the phase each one means; compared exactly.
constexpr std::array<std::pair<std::string_view, TunnelPhase>, 12> kStateWords{{
    {"CONNECTED", TunnelPhase::kConnected},
    {"EXITING", TunnelPhase::kDisconnected},
    {"DISCONNECTED", TunnelPhase::kDisconnected},
    {"CONNECTING", TunnelPhase::kConnecting},
    {"RECONNECTING", TunnelPhase::kConnecting},
    {"RESOLVE", TunnelPhase::kConnecting},
    {"TCP_CONNECT", TunnelPhase::kConnecting},
    {"WAIT", TunnelPhase::kConnecting},
    {"AUTH", TunnelPhase::kConnecting},
    {"GET_CONFIG", TunnelPhase::kConnecting},
    {"ASSIGN_IP", TunnelPhase::kConnecting},
    {"ADD_ROUTES", TunnelPhase::kConnecting},
}};

}  // namespace

bool sendingExitNotification(const TunnelState& state, Clock& clock) {
  auto lines = managementCommand(state, "log all", clock);
  if (!lines) return false;
  // Each log line is "<time>,<flags>,<text>".
  constexpr std::string_view kLine = ",SIGTERM received, sending exit notification to peer";
  return std::ranges::any_of(*lines, [&](const std::string& line) { return line.ends_with(kLine); });
}

std::optional<bool> serverPushesToken(const TunnelState& state, Clock& clock) {
  auto lines = managementCommand(state, "log all", clock);
  if (!lines) return std::nullopt;
  std::optional<bool> token;
  for (const std::string& line : *lines) {
    const size_t reply = line.find("'PUSH_REPLY,");
    if (reply == std::string::npos) continue;
    token = token.value_or(false) || line.find(",auth-token", reply) != std::string::npos;
  }
  return token;
}

bool managementShowsTunnelGone(const Error& err) {
  return err.hasErrno(ECONNREFUSED) || isForeignListener(err);
}

std::optional<std::string_view> openVPNStateWord(std::string_view line) {
  const size_t first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return line.substr(first + 1, second - first - 1);
}

std::optional<std::string> reconnectReason(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.starts_with(">STATE:")) line.remove_prefix(7);
    if (openVPNStateWord(line) != "RECONNECTING") continue;
    const size_t second = line.find(',', line.find(',') + 1);
    const size_t third = line.find(',', second + 1);
    std::string reason(
        line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1));
    // Only a word of OpenVPN's ("ping-restart"): anything else is left out.
    if (reason.size() > 40 || reason.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
      reason.clear();
    return reason;
  }
  return std::nullopt;
}

std::optional<std::string> stateWordOfReport(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto word = openVPNStateWord(*it);
    if (!word) continue;
    for (const auto& [state, status] : kStateWords) {
      if (*word == state) return std::string(state);
    }
  }
  return std::nullopt;
}

StateLineFacts stateLineFacts(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto word = openVPNStateWord(*it);
    if (!word || std::ranges::none_of(kStateWords, [&](const auto& known) { return known.first == *word; })) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = *it;
    while (fields.size() < 5) {
      const size_t comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    StateLineFacts facts;
    std::int64_t since = 0;
    const std::string_view time = fields[0];
    const auto parsed = std::from_chars(time.data(), time.data() + time.size(), since);
    if (!time.empty() && parsed.ec == std::errc() && parsed.ptr == time.data() + time.size() && since > 0)
      facts.Since = since;
    // An IPv4 or IPv6 address: anything else (a line of another version) is left out.
    if (fields.size() > 3 && !fields[3].empty() && fields[3].size() <= 45 &&
        fields[3].find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos)
      facts.Address = std::string(fields[3]);
    return facts;
  }
  return {};
}

std::optional<TunnelPhase> phaseFromStateReport(const std::vector<std::string>& lines) {
  const auto word = stateWordOfReport(lines);
  if (!word) return std::nullopt;
  for (const auto& [state, phase] : kStateWords) {
    if (*word == state) return phase;
  }
  return std::nullopt;
}

TunnelStatus currentTunnel(const Env& env) {
  Clock& clock = env.clock();
  auto state = loadTunnelState(env);
  if (!state) {
    if (state.error().isNotExist()) return {TunnelPhase::kDisconnected, "", std::nullopt};
    return {TunnelPhase::kUnavailable, "", state.error()};
  }
  auto lines = managementCommand(*state, "state", clock);
  if (!lines) {
    if (managementShowsTunnelGone(lines.error())) return {TunnelPhase::kDisconnected, state->ServerID, std::nullopt};
    return {TunnelPhase::kUnavailable, state->ServerID, lines.error()};
  }
  auto phase = phaseFromStateReport(*lines);
  if (!phase) return {TunnelPhase::kUnavailable, state->ServerID, Error("VPN did not report a known state")};
  TunnelStatus status{*phase, state->ServerID, std::nullopt, stateWordOfReport(*lines) == "EXITING"};
  StateLineFacts facts = stateLineFacts(*lines);
  status.Since = facts.Since;
  status.Address = std::move(facts.Address);
  if (*phase == TunnelPhase::kConnecting) status.Reason = reconnectReason(*lines).value_or("");
  return status;
}

Result<void> disconnectTunnel(const Env& env) {
  Clock& clock = env.clock();
  // Not while a connect is between its status check and its saved record.
  auto lock = lockTunnel(env);
  if (!lock) return fail(lock.error());
  auto state = loadTunnelState(env);
  if (!state) {
    if (state.error().isNotExist()) return {};
    return fail(state.error());
  }
  // OpenVPN closes its management port only once it is really exiting, so a
  // refused connect is the confirmation that the tunnel is gone: also when
  // nothing listens any more before the stop (after a reboot, or when OpenVPN
  // ended by itself), or the record could never be cleared. A listener of
  // another uid on the port is not that OpenVPN either (it got no byte).
  const auto forgetTunnel = [&env]() -> Result<void> {
    auto path = tunnelStatePath(env);
    if (!path) return fail(path.error());
    if (auto removed = removeFile(*path); !removed) return removed;
    // The tunnel is gone either way; a note left behind names a tunnel that
    // no record names any more, and the next saved record drops it.
    (void)forgetStopNote(env);
    return {};
  };
  if (auto sent = managementCommand(*state, "signal SIGTERM", clock); !sent) {
    if (managementShowsTunnelGone(sent.error())) return forgetTunnel();
    return fail(Error::wrap("cannot confirm VPN disconnect", sent.error()));
  }
  // The stop, for "journalctl -t pelmar" beside the helper's start.
  const auto stopped = [&]() -> Result<void> {
    auto forgot = forgetTunnel();
    if (forgot) journal(JournalPriority::Info, "VPN tunnel to " + state->ServerID + " stopped");
    return forgot;
  };
  // From here on the tunnel was told to go: should this stop give up, no
  // watcher takes its end for a drop. A note that cannot be written costs
  // only that.
  (void)noteStopAccepted(env, *state);
  for (int probe = 0; probe < kStopProbes; ++probe) {
    auto conn = dialLoopback(state->Port, clock.deadlineAfter(kStopProbeTimeout));
    if (!conn) return stopped();
    conn->reset();
    clock.sleep(kStopProbePause);
  }
  // Still there: only an OpenVPN that says it is exiting is waited for.
  if (!sendingExitNotification(*state, clock)) return fail(std::string(kStopTooSlow));
  for (int probe = 0; probe < kExitingStopProbes; ++probe) {
    auto conn = dialLoopback(state->Port, clock.deadlineAfter(kStopProbeTimeout));
    if (!conn) return stopped();
    conn->reset();
    clock.sleep(kStopProbePause);
  }
  return fail(std::string(kExitTooSlow));
}

}  // namespace pelmar
