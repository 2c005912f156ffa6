#include "helper/helper_entry.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/directories.h"
#include "base/journal.h"
#include "base/json.h"
#include "base/secret.h"
#include "helper/abandoned_starts.h"
#include "helper/abort_signals.h"
#include "helper/lockdown.h"
#include "helper/lost_tunnels.h"
#include "helper/management_guard.h"
#include "helper/openvpn_start.h"
#include "helper/request.h"
#include "helper/resolved_link.h"
#include "helper/runtime_files.h"
#include "helper/session_cleanup.h"
#include "helper/session_process.h"
#include "helper/start_failure.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_lock.h"
#include "rootcheck/root_checks.h"
#include "rootcheck/test_origin.h"

namespace pelmar {

namespace {

std::string noAnswer(const CheckedProfile& profile) {
  return "no connection to the VPN server at " + profile.Remote + ", UDP port " + std::to_string(profile.Port) +
         ", within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kVPNReadyDeadline).count()) +
         " s; check the network connection, or ask your administrator whether that server runs";
}

// What the journal is told of one start: whose tunnel (once the request
// is verified, so no caller's unchecked text names it), OpenVPN's reasons
// (the lines the caller is shown) and, when it ran, the daemon's PID.
struct StartEvents {
  // False for a request that stops what an interrupted start left: it journals its own lines.
  bool Start = true;
  // True for a lockdown request: only its failure is journalled here.
  bool Lockdown = false;
  std::string Tunnel;
  std::vector<std::string> Reasons;
  pid_t Pid = 0;
};

void journalStart(const StartEvents& events, const Result<void>& outcome) {
  if (events.Lockdown) {
    if (!outcome) journal(JournalPriority::Error, "lockdown request refused: " + outcome.error().text());
    return;
  }
  if (!events.Start) {
    if (!outcome) journal(JournalPriority::Error, "interrupted VPN starts not stopped: " + outcome.error().text());
    return;
  }
  if (outcome) {
    journal(JournalPriority::Info,
            "VPN tunnel to " + events.Tunnel + " started (OpenVPN PID " + std::to_string(events.Pid) + ")");
    return;
  }
  for (const std::string& reason : events.Reasons)
    journal(JournalPriority::Warning, "openvpn: " + reason);
  const std::string lead =
      events.Tunnel.empty() ? "VPN tunnel start refused: " : "VPN tunnel to " + events.Tunnel + " did not start: ";
  // One entry per line of the error, the first one naming the tunnel.
  const std::string& text = outcome.error().text();
  for (size_t start = 0, line = 0; start <= text.size(); ++line) {
    const size_t nl = std::min(text.find('\n', start), text.size());
    journal(JournalPriority::Error, (line == 0 ? lead : std::string()) + text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Steps 11 on: runtime files, OpenVPN, the wait, the reply.
Result<void> startTunnel(const PrivilegedProfileRequest& request, const CheckedProfile& profile, uid_t owner,
                         int outputFd, const Env& env, StartEvents& events) {
  ProcessRunner& runner = env.runner();
  Clock& clock = env.clock();
  auto prepared = prepareTunnel(request, kRuntimeDir);
  if (!prepared) return fail(prepared.error());
  // Until the reply is written, every way out stops the OpenVPN started for
  // it (one that hangs or ignored the management signal would otherwise run
  // on with no one able to reach it; so would one whose caller is gone and
  // cannot record it) and removes the session directory, all before the lock
  // is released.
  struct Cleanup {
    const std::string& dir;
    Clock& clock;
    bool kept = false;
    void keep() { kept = true; }
    ~Cleanup() {
      if (kept) return;
      stopSessionProcess(dir, clock);
      removeTree(dir);
    }
  } cleanup{prepared->SessionDir, clock};
  const std::string& dir = prepared->SessionDir;
  const int port = static_cast<int>(prepared->Reply.Port);

  if (auto going = checkHelperNotInterrupted(); !going) return going;
  // Unguarded, any other local user could hold the tunnel's control port: no start then.
  if (auto guarded = guardManagementPort(port, dir, env); !guarded) return guarded;
  // Under lockdown, the VPN server must be reachable before OpenVPN tries it.
  if (auto admitted = admitTunnelEndpoint(dir, profile, env); !admitted) return admitted;
  // The port first, so that a start killed before it knows the PID is still stopped by the next one.
  if (auto recorded = recordSessionProcess(dir, {.Port = port}); !recorded) return recorded;
  // Whose it is, so that a start whose reply never reaches a saved record is
  // found and stopped for its user (stopLostTunnels).
  const SessionOwner whose{
      .Uid = owner, .ServerID = request.ServerID, .Username = request.Username, .DeviceID = request.DeviceID};
  if (auto recorded = recordSessionOwner(dir, whose); !recorded) return recorded;
  becomeChildSubreaper();
  if (auto started = startOpenVPN(dir, port, runner); !started) {
    events.Reasons = reportOpenVPNFailure(dir, std::cerr);
    return started;
  }
  auto daemon = backgroundedChild();
  if (!daemon) return fail(Error::wrap("privileged VPN start failed", daemon.error()));
  const std::optional<unsigned long long> startTime = processStartTime(*daemon);
  if (!startTime) return fail("privileged VPN start failed: OpenVPN did not stay in the background");
  if (auto recorded = recordSessionProcess(dir, {.Port = port, .Pid = *daemon, .StartTime = *startTime}); !recorded)
    return recorded;
  events.Pid = *daemon;

  const TunnelState state("", prepared->Reply.Port, prepared->Reply.Secret.clone());
  const auto stillStarting = [&dir]() -> Result<void> {
    if (auto going = checkHelperNotInterrupted(); !going) return going;
    if (!sessionProcessRuns(dir)) return fail("VPN disconnected before it became ready");
    return {};
  };
  if (auto ready = waitVPNReadyAndDiscardSecrets(state, dir, clock, stillStarting); !ready) {
    // OpenVPN's own reason, before the session directory and its log go.
    events.Reasons = reportOpenVPNFailure(dir, std::cerr);
    // Waited out: which server did not answer, and for how long.
    if (ready.error().text() == kVPNNotReady) return fail(Error::joined({ready.error(), Error(noAnswer(profile))}));
    return ready;
  }
  if (auto going = checkHelperNotInterrupted(); !going) return going;
  // The DNS servers and domains the VPN server pushed, to systemd-resolved for
  // the tun device; never fails the start, says on standard error what it could not do.
  applyPushedDNS(dir, std::cerr, clock);
  // A stop signal during the DNS step ends the start like one before it.
  if (auto going = checkHelperNotInterrupted(); !going) return going;
  // The tun device through lockdown, and IPv6 inside a full tunnel.
  if (auto kept = keepTrafficInTunnel(dir, env); !kept) return kept;
  if (auto going = checkHelperNotInterrupted(); !going) return going;

  const Secret reply = helperReplyLine(prepared->Reply);
  if (auto written = writeHelperReply(outputFd, reply.view(), clock); !written) return written;
  cleanup.keep();
  return {};
}

}  // namespace

Secret helperReplyLine(const HelperReply& reply) {
  // Room for the newline up front, so appending it never moves the password.
  Secret line = encodeSecretJson(reply, kHelperReplyCap);
  line += '\n';
  return line;
}

namespace {

// The desktop user sudo ran the helper for (sudo sets SUDO_UID itself;
// hardenHelperProcess keeps it, and the helper's Env reads it); nothing when
// run directly.
std::optional<uid_t> sudoCaller(const Env& env) {
  const std::optional<std::string>& uid = env.settings().sudoUid;
  if (!uid || uid->empty() || uid->size() > 10 || uid->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(*uid);
  if (value > 0xFFFFFFFEUL) return std::nullopt;
  return static_cast<uid_t>(value);
}

// ", uid N" for the journal.
std::string callerUid(const Env& env) {
  const std::optional<uid_t> uid = sudoCaller(env);
  return uid ? ", uid " + std::to_string(*uid) : "";
}

// Whose tunnels a start makes and a stop of lost tunnels looks at: sudo's
// caller, or the user that ran the helper directly (root).
uid_t tunnelOwner(const Env& env) {
  return sudoCaller(env).value_or(::getuid());
}

// A start may hold the lock for its portal fetch, OpenVPN's start, the wait
// for the VPN server, the DNS step and the reply.
constexpr auto kLostTunnelsLockWait = std::chrono::seconds(60);

Result<void> stopCallersLostTunnels(const LostTunnelsRequest& request, int outputFd, const Env& env) {
  Clock& clock = env.clock();
  if (request.KeepPort < 0 || request.KeepPort > 65535) return fail("invalid privileged VPN request");
  auto lock = acquireHelperLockWithin(kRuntimeDir, kLostTunnelsLockWait, clock);
  if (!lock) return fail(lock.error());
  const uid_t owner = tunnelOwner(env);
  LostTunnelsReply reply;
  for (const SessionOwner& stopped : stopLostTunnels(kRuntimeDir, owner, static_cast<int>(request.KeepPort), clock)) {
    reply.Stopped.push_back(stopped.ServerID);
    journal(JournalPriority::Warning, "VPN tunnel to " + journalTunnelName(stopped) +
                                          " ended: stopped as lost (the connect that started it ended before "
                                          "recording it)");
  }
  return writeHelperReply(outputFd, encodeJson(reply) + "\n", clock);
}

Result<void> runHelperSteps(int inputFd, int outputFd, const Env& env, StartEvents& events) {
  Clock& clock = env.clock();
  if (::geteuid() != 0) return fail("privileged VPN helper requires root");
  if (auto ok = rootOwnedPath(kInstalledProgram, true); !ok) return ok;
  if (auto ok = rootOwnedPath(kOpenVPNProgram, true); !ok) return ok;
  if (auto made = makeDirAll(kRuntimeDir, 0700); !made) return made;
  if (auto ok = rootOwnedPath(kRuntimeDir, false); !ok) return ok;

  // Declared before the lock, so the lock is released before the bytes are zeroed.
  auto bytes = readPrivilegedVPNRequestWithin(inputFd, kHelperRequestDeadline, clock);
  if (!bytes) return fail(bytes.error());
  if (LostTunnelsRequest lost; decodeJson(bytes->view(), lost) && lost.Stop == kStopLostTunnels) {
    events.Start = false;
    return stopCallersLostTunnels(lost, outputFd, env);
  }
  if (LockdownRequest asked; decodeJson(bytes->view(), asked) && !asked.Lockdown.empty()) {
    // Set elements and listings are nft's own transactions: no tunnel start is waited for.
    events.Lockdown = true;
    auto reply = answerLockdownRequest(asked, tunnelOwner(env), env.runner());
    if (!reply) return fail(reply.error());
    return writeHelperReply(outputFd, encodeJson(*reply) + "\n", clock);
  }
  PrivilegedProfileRequest request;
  if (auto decoded = decodePrivilegedRequest(bytes->view(), request); !decoded) return decoded;

  if (auto going = checkHelperNotInterrupted(); !going) return going;
  auto lock = acquireHelperLock(kRuntimeDir);
  if (!lock) return fail(lock.error());
  sweepAbandonedStarts(kRuntimeDir, clock);
  removeFinishedSessions(kRuntimeDir);
  if (auto going = checkHelperNotInterrupted(); !going) return going;
  auto verified = verifyPrivilegedProfile(request, testOriginAllowed(), clock);
  if (!verified) return fail(verified.error());
  events.Tunnel = request.ServerID + " for " + request.Username + " (device-" + std::to_string(request.DeviceID) +
                  callerUid(env) + ")";
  return startTunnel(request, *verified, tunnelOwner(env), outputFd, env, events);
}

}  // namespace

Result<void> runPrivilegedHelper(int inputFd, int outputFd, const Env& env) {
  StartEvents events;
  Result<void> outcome = runHelperSteps(inputFd, outputFd, env, events);
  journalStart(events, outcome);
  // The server refused the grant: marked, so the exit status says so.
  const bool grantRefused = std::ranges::any_of(
      events.Reasons, [](const std::string& r) { return r.find("AUTH_FAILED") != std::string::npos; });
  if (!outcome && grantRefused) {
    Error refused = outcome.error();
    return fail(std::move(refused).withCode(ErrorCode::kDeviceRefused));
  }
  return outcome;
}

}  // namespace pelmar
