#include "ops/helper_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/json.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_group.h"
#include "rootcheck/root_checks.h"

namespace pelmar {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(2);

// Kept under the launch's error when the helper ended without its word.
constexpr int kUnheard = EOWNERDEAD;

// "sudo -n -l /usr/local/bin/pelmar vpn-helper-connect" (the caller's
// environment, null streams, 2 seconds).
ProcessCommand sudoListCommand() {
  ProcessCommand command;
  command.path = kSudoProgram;
  command.args = {"-n", "-l", kInstalledProgram, kHelperCommand};
  command.env = std::nullopt;  // sudo sees the caller's own environment
  command.inheritStderr = false;
  command.timeout = kProbeTimeout;
  return command;
}

// sudo answered, in time, that this user may not run the helper without a
// password. A probe that cannot run or times out says nothing.
bool sudoRefusesHelper(ProcessRunner& runner) {
  auto ran = runner.run(sudoListCommand());
  return ran && !ran->timedOut && ran->termSignal == 0 && ran->exitStatus != 0;
}

// The helper run as a start runs it: sudo -n, or directly for root.
ProcessCommand helperCommand() {
  ProcessCommand command;
  if (::geteuid() != 0) {
    command.path = kSudoProgram;
    command.args = {"-n", kInstalledProgram, kHelperCommand};
  } else {
    command.path = kInstalledProgram;
    command.args = {kHelperCommand};
  }
  command.env = helperEnvironment();
  command.captureOutput = true;
  command.outputCap = kHelperReplyCap;
  command.inheritStderr = true;
  return command;
}

}  // namespace

std::string helperRefusal() {
  switch (helperGroupState(kHelperGroup)) {
    case HelperGroupState::kNoGroup:
      return std::string(kHelperGroupMissing);
    case HelperGroupState::kNotInThisLogin:
      return std::string(kHelperNeedsNewLogin);
    case HelperGroupState::kNoRule:
      return std::string(kHelperRuleMissing);
    case HelperGroupState::kInThisLogin:
      return std::string(kHelperRuleRefuses);
    case HelperGroupState::kNotMember:
      break;
  }
  return std::string(kHelperNotPermitted);
}

Result<void> helperPreflight(bool probeSudo, ProcessRunner& runner) {
  if (!rootOwnedPath(kInstalledProgram, true)) return fail("root-owned Pelmar VPN helper is not installed");
  struct stat st {};
  if (::lstat(kOpenVPNProgram, &st) != 0 && errno == ENOENT) return fail(std::string(kOpenVPNMissing));
  if (probeSudo && ::geteuid() != 0 && sudoRefusesHelper(runner)) return fail(helperRefusal());
  return {};
}

Result<HelperReply> decodeHelperReply(std::string_view output) {
  HelperReply reply;
  if (!decodeJson(output, reply) || reply.Port < 1024 || reply.Port > 65535 || reply.Secret.size() < 40) {
    return fail("Linux VPN helper returned invalid control data");
  }
  return reply;
}

namespace {

// The most the request's JSON can take: every byte of its texts escaped as
// \uXXXX (six bytes), and room for the keys, the quotes and the number.
size_t requestBound(const PrivilegedProfileRequest& r) {
  const size_t texts = r.Profile.size() + r.Username.size() + r.Grant.size() + r.PortalOrigin.size() + r.Cookie.size() +
                       r.ServerID.size();
  return 6 * texts + 256;
}

// The request as the helper reads it, in a Secret whose buffer is reserved
// for the worst case before the first byte goes in: it never moves while it
// holds the device key, the grant and the cookie. A request that outgrew its
// room anyway is refused, not sent.
Result<Secret> helperRequest(std::string_view profile, const ClientSession& session, std::string_view grant,
                             std::string_view serverID, std::int64_t deviceID) {
  PrivilegedProfileRequest request;
  request.Profile = Secret(profile);
  request.Username = session.Username;
  request.Grant = Secret(grant);
  request.PortalOrigin = session.Origin;
  request.Cookie = session.Cookie.clone();
  request.ServerID = serverID;
  request.DeviceID = deviceID;
  Secret payload;
  payload.reserve(requestBound(request));
  const size_t room = payload.capacity();
  jsondetail::write(payload, request);
  if (payload.capacity() != room) return fail("VPN helper request outgrew its buffer");
  return payload;
}

}  // namespace

Result<TunnelState> launchHelper(const TrustedProfile& profile, const ClientSession& session, std::string_view grant,
                                 std::string_view serverID, ProcessRunner& runner) {
  return launchHelperUnchecked(profile.bytes(), session, grant, serverID, profile.checked().DeviceID, runner);
}

Result<TunnelState> launchHelperUnchecked(std::string_view profile, const ClientSession& session,
                                          std::string_view grant, std::string_view serverID, std::int64_t deviceID,
                                          ProcessRunner& runner) {
  if (!rootOwnedPath(kInstalledProgram, true)) return fail("root-owned Pelmar VPN helper is not installed");
  auto payload = helperRequest(profile, session, grant, serverID, deviceID);
  if (!payload) return fail(payload.error());

  ProcessCommand command = helperCommand();
  command.input = payload->view();

  auto ran = runner.run(command);
  if (!ran) return fail(Error::wrap("Linux VPN helper could not start", ran.error()));
  // The helper writes its reply only once its tunnel is up, and exits 0 after
  // it; sudo may still end otherwise (the user can kill it while the helper
  // runs on). A whole, valid reply means a running OpenVPN that only this
  // record can reach: it is never thrown away.
  if (ran->exitStatus != 0 && !ran->outputTooLarge) {
    if (auto reply = decodeHelperReply(ran->output.view()); reply)
      return TunnelState(std::string(serverID), reply->Port, std::move(reply->Secret));
  }
  if (ran->exitStatus == kHelperExitGrantRefused)
    return fail(
        "the VPN server refused this device's connection grant; run: pelmar doctor, which checks this device at the "
        "portal; if it is active there, ask your administrator to check that the VPN server can reach the portal");
  if (ran->exitStatus != 0) {
    // Killed (it, or sudo): what it started, if anything, was not stopped by it.
    if (ran->termSignal != 0 || ran->timedOut)
      return fail(Error::wrap("Linux VPN helper could not start", Error::system(kUnheard, describeExit(*ran))));
    // sudo's own refusal ("a password is required") does not say what to do.
    if (::geteuid() != 0 && sudoRefusesHelper(runner)) return fail(helperRefusal());
    return fail(Error::wrap("Linux VPN helper could not start", Error(describeExit(*ran))));
  }
  if (ran->outputTooLarge) return fail("Linux VPN helper reply is too large");
  auto reply = decodeHelperReply(ran->output.view());
  if (!reply) return fail(reply.error());
  return TunnelState(std::string(serverID), reply->Port, std::move(reply->Secret));
}

Result<std::vector<std::string>> stopLostTunnels(int keepPort, ProcessRunner& runner) {
  constexpr std::string_view kCannotStop = "cannot stop the tunnel of an interrupted connect";
  if (!rootOwnedPath(kInstalledProgram, true))
    return fail(Error::wrap(kCannotStop, Error("root-owned Pelmar VPN helper is not installed")));
  LostTunnelsRequest request;
  request.Stop = kStopLostTunnels;
  request.KeepPort = keepPort;
  const std::string payload = encodeJson(request);
  ProcessCommand command = helperCommand();
  command.input = payload;
  auto ran = runner.run(command);
  if (!ran) return fail(Error::wrap(kCannotStop, ran.error()));
  if (ran->exitStatus != 0) return fail(Error::wrap(kCannotStop, Error(describeExit(*ran))));
  LostTunnelsReply reply;
  if (ran->outputTooLarge || !decodeJson(ran->output.view(), reply))
    return fail(Error::wrap(kCannotStop, Error("Linux VPN helper returned invalid control data")));
  return std::move(reply.Stopped);
}

Result<LockdownReply> askHelperAboutLockdown(std::string_view what, ProcessRunner& runner) {
  constexpr std::string_view kCannotAsk = "cannot ask the VPN helper about lockdown";
  if (!rootOwnedPath(kInstalledProgram, true))
    return fail(Error::wrap(kCannotAsk, Error("root-owned Pelmar VPN helper is not installed")));
  LockdownRequest request;
  request.Lockdown = std::string(what);
  const std::string payload = encodeJson(request);
  ProcessCommand command = helperCommand();
  command.input = payload;
  command.stderrToOutput = true;
  command.timeout = std::chrono::seconds(15);
  auto ran = runner.run(command);
  if (!ran) return fail(Error::wrap(kCannotAsk, ran.error()));
  if (ran->exitStatus != 0) {
    // The helper's one line, "pelmar: <why>", says it best.
    std::string_view said = ran->output.view();
    said = said.substr(0, said.find('\n'));
    if (said.starts_with("pelmar: ")) return fail(std::string(said.substr(8)));
    return fail(Error::wrap(kCannotAsk, Error(describeExit(*ran))));
  }
  LockdownReply reply;
  if (ran->outputTooLarge || !decodeJson(ran->output.view(), reply))
    return fail(Error::wrap(kCannotAsk, Error("Linux VPN helper returned invalid control data")));
  return reply;
}

bool helperEndedUnheard(const Error& launchError) {
  return launchError.hasErrno(kUnheard);
}

bool unattendedHelperAvailable(ProcessRunner& runner) {
  return probeHelperAccess(runner) == HelperAccess::kAllowed;
}

HelperAccess probeHelperAccess(ProcessRunner& runner) {
  if (!rootOwnedPath(kInstalledProgram, true)) return HelperAccess::kRefused;
  auto ran = runner.run(sudoListCommand());
  if (!ran || ran->timedOut || ran->termSignal != 0) return HelperAccess::kUnknown;
  return ran->exitStatus == 0 ? HelperAccess::kAllowed : HelperAccess::kRefused;
}

std::string helperAccessFingerprint() {
  static constexpr std::array<const char*, 7> kPaths{"/etc/sudoers",   "/etc/sudoers.d",     "/etc/sudoers.d/pelmar",
                                                     "/etc/group",     "/etc/nsswitch.conf", kSudoProgram,
                                                     kInstalledProgram};
  std::string out;
  for (const char* path : kPaths) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
      out += "-\n";
      continue;
    }
    out += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + "\n";
  }
  return out;
}

}  // namespace pelmar
