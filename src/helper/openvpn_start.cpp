#include "helper/openvpn_start.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "helper/session_files.h"
#include "rootcheck/fixed_paths.h"
#include "tunnel/listener_owner.h"
#include "tunnel/management.h"
#include "tunnel/tcp.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

enum class Decision { None, Connected, Gone };

// OpenVPN's real-time state notification: ">STATE:" and then the fields of a
// "state" reply line.
constexpr std::string_view kStateNotification = ">STATE:";

// The newest line whose second comma-separated field is a deciding word.
Decision decide(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.starts_with(kStateNotification)) line.remove_prefix(kStateNotification.size());
    const auto word = openVPNStateWord(line);
    if (word == "CONNECTED") return Decision::Connected;
    if (word == "EXITING" || word == "DISCONNECTED") return Decision::Gone;
  }
  return Decision::None;
}

void askToStop(const TunnelState& state, Clock& clock) {
  (void)managementCommand(state, "signal SIGTERM", clock);
}

// One connection to the management interface that asks for the state
// notifications and the current state, and follows what comes until a line
// decides, the connection ends, the interface refuses the password, or the
// deadline passes. Every kVPNReadyPause without a line, stillStarting (when
// given) is asked whether to go on; its error is returned.
Result<Decision> followStates(const TunnelState& state, Clock& clock, Deadline deadline,
                              const std::function<Result<void>()>& stillStarting) {
  auto conn = dialLoopback(state.Port, std::min(deadline, clock.deadlineAfter(kManagementConnectTimeout)));
  if (!conn) return Decision::None;
  // Whoever bound the port first gets the connection: the password goes only to root or ourselves.
  if (auto owner = checkManagementListener(state.Port); !owner) return Decision::None;
  const std::string peer = loopbackAddress(state.Port);
  {
    Secret request;
    static constexpr std::string_view kCommands = "\nstate on\nstate\n";
    request.reserve(state.Secret.size() + kCommands.size());
    request += state.Secret.view();
    request += kCommands;
    if (auto w =
            writeAll(conn->get(), request.view(), std::min(deadline, clock.deadlineAfter(kManagementDeadline)), peer);
        !w)
      return Decision::None;
  }
  std::string pending;
  std::array<char, 4096> buf;
  size_t total = 0;
  while (total < kManagementReadCap) {
    const Deadline slice = std::min(deadline, clock.deadlineAfter(kVPNReadyPause));
    auto n = readSome(conn->get(), buf.data(), std::min(buf.size(), kManagementReadCap - total), slice, peer);
    if (!n) {
      if (!n.error().hasErrno(ETIMEDOUT)) return Decision::None;
      if (stillStarting) {
        if (auto going = stillStarting(); !going) return fail(going.error());
      }
      if (timeLeft(deadline).count() == 0) return Decision::None;
      continue;
    }
    if (*n == 0) return Decision::None;  // OpenVPN closed the connection: ask again
    total += *n;
    pending.append(buf.data(), *n);
    // The complete lines that came together decide together, the newest first.
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      std::string_view text(pending.data() + begin, nl - begin);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (text.find("password is incorrect") != std::string_view::npos || text.starts_with("ERROR:"))
        return Decision::None;
      lines.emplace_back(text);
    }
    pending.erase(0, begin);
    if (const Decision d = decide(lines); d != Decision::None) return d;
  }
  return Decision::None;  // a peer that talks on and on without a state is no OpenVPN of ours
}

}  // namespace

ProcessCommand openVPNProcessSpec(const std::string& sessionDir, int port) {
  ProcessCommand command;
  command.path = kOpenVPNProgram;
  command.args = {"--config",
                  sessionDir + "/" + kProfileFile,
                  "--auth-user-pass",
                  sessionDir + "/" + kAuthFile,
                  "--management",
                  "127.0.0.1",
                  std::to_string(port),
                  sessionDir + "/" + kControlFile,
                  "--connect-retry-max",
                  "1",
                  "--user",
                  "nobody",
                  "--group",
                  "nogroup",
                  "--daemon",
                  "--log",
                  sessionDir + "/" + kOpenVPNLogFile};
  command.env = helperEnvironment();
  command.input = std::nullopt;
  command.captureOutput = false;
  command.inheritStderr = true;
  command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOpenVPNStartTimeout);
  return command;
}

Result<void> startOpenVPN(const std::string& sessionDir, int port, ProcessRunner& runner) {
  auto ran = runner.run(openVPNProcessSpec(sessionDir, port));
  if (!ran) return fail(Error::wrap("privileged VPN start failed", ran.error()));
  if (ran->exitStatus != 0) return fail(Error::wrap("privileged VPN start failed", Error(describeExit(*ran))));
  return {};
}

Result<void> waitVPNReadyAndDiscardSecrets(const TunnelState& state, const std::string& dir, Clock& clock,
                                           const std::function<Result<void>()>& stillStarting) {
  const Deadline deadline = clock.deadlineAfter(kVPNReadyDeadline);
  for (;;) {
    auto followed = followStates(state, clock, deadline, stillStarting);
    if (!followed) return fail(followed.error());
    switch (*followed) {
      case Decision::Connected:
        for (const char* name : kRuntimeCredentialFiles) {
          const std::string path = dir + "/" + name;
          if (::unlink(path.c_str()) != 0) {
            const Error cause = errnoError(errno, "remove " + path);
            askToStop(state, clock);
            return fail(Error::wrap("cannot discard VPN runtime credentials", cause));
          }
        }
        return {};
      case Decision::Gone:
        return fail("VPN disconnected before it became ready");
      case Decision::None:
        break;
    }
    // An OpenVPN that has exited never connects: no need to wait out the bound.
    if (stillStarting) {
      if (auto going = stillStarting(); !going) return going;
    }
    if (timeLeft(deadline).count() == 0) break;
    // Not listening yet (it binds its port after it has daemonised), or it
    // ended the connection: dial again soon.
    clock.sleep(kVPNReadyRedial);
  }
  askToStop(state, clock);
  return fail(std::string(kVPNNotReady));
}

}  // namespace pelmar
