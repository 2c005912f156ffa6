#include "desktop/pelmar_commands.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/text.h"

namespace pelmar::desktop {

namespace {

using namespace std::chrono_literals;

// The document `pelmar login-ui` reads: {"username","password","code"}.
struct SignInRecord {
  Secret Username;
  Secret Password;
  Secret Code;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("username", self.Username);
    f("password", self.Password);
    f("code", self.Code);
  }
};

// One run of the program with the caller's environment; standard error joins
// the captured output, so a failure's message can be shown.
Result<ProcessResult> runPelmar(std::string_view program, std::vector<std::string> args,
                                std::optional<std::string_view> input, std::chrono::milliseconds timeout) {
  ProcessCommand command{.path = std::string(program),
                         .args = std::move(args),
                         .input = input,
                         .captureOutput = true,
                         .outputCap = 65536,
                         .stderrToOutput = true,
                         .timeout = timeout};
  return systemProcessRunner().run(command);
}

Result<void> outcome(const Result<ProcessResult>& r, std::string_view what) {
  if (!r) return fail(r.error());
  if (r->timedOut) return fail(std::string(what) + " did not finish in time");
  if (r->exitStatus != 0) {
    std::string text = pelmarError(r->output.view());
    if (text.empty()) text = std::string(what) + " failed";
    return fail(text);
  }
  return {};
}

}  // namespace

std::string pelmarError(std::string_view output) {
  std::string_view rest = trimSpace(output);
  if (const auto nl = rest.rfind('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  rest = trimSpace(rest);
  if (rest.starts_with("pelmar: ")) rest.remove_prefix(8);
  return std::string(rest);
}

Result<Secret> signInDocument(const SignInForm& form) {
  if (form.username.empty() || form.password.empty() || form.code.empty()) {
    return fail("fill in the user name, password and authenticator code");
  }
  return encodeSecretJson(SignInRecord{Secret(form.username), Secret(form.password), Secret(form.code)});
}

Result<void> signIn(const Secret& document, std::string_view program) {
  // The portal's own time-out bounds the exchange; this only keeps a stuck
  // program from holding the form for ever.
  return outcome(runPelmar(program, {"login-ui"}, document.view(), 60s), "pelmar login-ui");
}

Result<void> signOut(std::string_view program) {
  return outcome(runPelmar(program, {"logout"}, std::nullopt, 60s), "pelmar logout");
}

Result<std::string> checkThisComputer(std::string_view program) {
  auto r = runPelmar(program, {"doctor"}, std::nullopt, 60s);
  if (!r) return fail(r.error());
  if (r->timedOut) return fail("pelmar doctor did not finish in time");
  return std::string(trimSpace(r->output.view()));
}

Result<void> startController() {
  auto r = runPelmar("/usr/bin/systemctl", {"--user", "start", std::string(kControllerUnit)}, std::nullopt, 30s);
  return outcome(r, "systemctl");
}

Result<std::string> readTunnelDirectly(std::string_view program) {
  // The status asks the controller about a reconnect for at most half a
  // second; OpenVPN's management interface answers in milliseconds.
  auto r = runPelmar(program, {"status", "--json"}, std::nullopt, 15s);
  if (!r) return fail(r.error());
  if (r->timedOut) return fail("pelmar status did not finish in time");
  // 0 connected, 2 connecting, 3 disconnected, 1 unreadable: each a report.
  if (r->exitStatus < 0 || r->exitStatus > 3) return fail("pelmar status failed");
  return std::string(trimSpace(r->output.view()));
}

Result<void> disconnectDirectly(std::string_view program) {
  return outcome(runPelmar(program, {"disconnect"}, std::nullopt, 30s), "pelmar disconnect");
}

Result<void> removeDevice(std::string_view serverID, std::string_view program) {
  return outcome(runPelmar(program, {"remove-device", std::string(serverID)}, std::nullopt, 60s),
                 "pelmar remove-device");
}

}  // namespace pelmar::desktop
