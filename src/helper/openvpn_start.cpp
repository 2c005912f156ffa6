#include "helper/openvpn_start.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "helper/session_files.h"
#include "rootcheck/fixed_paths.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

enum class Decision { None, Connected, Gone };

// The newest line whose second comma-separated field is a deciding word.
Decision decide(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto word = openVPNStateWord(*it);
    if (word == "CONNECTED") return Decision::Connected;
    if (word == "EXITING" || word == "DISCONNECTED") return Decision::Gone;
  }
  return Decision::None;
}

void askToStop(const TunnelState& state, Clock& clock) {
  (void)managementCommand(state, "signal SIGTERM", clock);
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
  const WallTime deadline = clock.now() + kVPNReadyDeadline;
  while (clock.now() < deadline) {
    auto lines = managementCommand(state, "state", clock);
    if (lines) {
      switch (decide(*lines)) {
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
    }
    // An OpenVPN that has exited never connects: no need to wait out the bound.
    if (stillStarting) {
      if (auto going = stillStarting(); !going) return going;
    }
    clock.sleep(kVPNReadyPause);
  }
  askToStop(state, clock);
  return fail("VPN did not become ready before the helper timed out");
}

}  // namespace pelmar
