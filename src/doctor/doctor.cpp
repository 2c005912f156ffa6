#include "doctor/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "agent/actions.h"
#include "agent/protocol/messages.h"
#include "agent/protocol/reconnect_query.h"
#include "base/build_config.h"
#include "base/fd_io.h"
#include "base/patterns.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "ops/helper_launch.h"
#include "policy/policy.h"
#include "portal/endpoints.h"
#include "portal/portal_origin.h"
#include "portal/session.h"
#include "profile/trust_match.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_group.h"
#include "rootcheck/root_checks.h"
#include "store/config_dir.h"
#include "store/private_files.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

constexpr std::string_view kAskForGroup =
    "ask your administrator to add you to the group pelmar, then log in to the desktop again";
constexpr std::string_view kStartController = "start it with: systemctl --user enable --now pelmar-agent.service";
constexpr std::string_view kInstallBridge = "run: browser-bridge --install EXTENSION_ID";
constexpr std::string_view kMarkerContent = "http://127.0.0.1:8080\n";
// A host manifest is a few hundred bytes; a longer file is read this far.
constexpr size_t kManifestReadCap = 65536;
constexpr off_t kMarkerCap = 128;

DoctorLine pass(std::string text) {
  return {true, std::move(text)};
}
DoctorLine failure(std::string text, std::string_view next) {
  return {false, std::move(text) + "; " + std::string(next)};
}

// The clock of the checks with every bound cut to at most `cap`: the portal
// probe must not wait the portal call's full 15 s.
class CappedClock final : public Clock {
 public:
  CappedClock(Clock& base, std::chrono::milliseconds cap) : base_(base), cap_(cap) {}
  WallTime now() const override { return base_.now(); }
  void sleep(std::chrono::milliseconds d) override { base_.sleep(d); }
  Deadline deadlineAfter(std::chrono::milliseconds d) const override { return base_.deadlineAfter(std::min(d, cap_)); }

 private:
  Clock& base_;
  std::chrono::milliseconds cap_;
};

// "unsafe privileged path: /usr/local/bin" names the component at fault.
std::string componentOf(const Error& err, const std::string& fallback) {
  const auto colon = err.text().rfind(": ");
  return colon == std::string::npos ? fallback : err.text().substr(colon + 2);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A root-ownership failure and what the administrator has to change.
DoctorLine rootOwnershipFailure(const std::string& what, const std::string& path, const Error& err) {
  const std::string component = componentOf(err, path);
  return failure(what + " at " + path + " cannot be trusted: " + err.text(),
                 "ask your administrator to make " + component +
                     " owned by root and writable by root only (chown root:root; chmod go-w)");
}

// 1. The program sudo runs as the helper.
std::vector<DoctorLine> checkInstalledProgram(const DoctorSystem& sys) {
  if (!exists(sys.installedProgram))
    return {failure("Pelmar is not installed at " + sys.installedProgram,
                    "ask your administrator to install the pelmar package")};
  if (auto r = rootOwnedPath(sys.installedProgram, true); !r)
    return {rootOwnershipFailure("The Pelmar helper", sys.installedProgram, r.error())};
  return {pass("Pelmar is installed root-owned at " + sys.installedProgram + ", in directories only root can change")};
}

// The first two words of `openvpn --version` ("OpenVPN 2.6.14"), which exits
// with status 1 after printing them.
std::optional<std::string> openVPNVersion(const DoctorSystem& sys) {
  auto r = sys.env->runner().run({.path = sys.openVPNProgram,
                                  .args = {"--version"},
                                  .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                  .captureOutput = true,
                                  .outputCap = 4096,
                                  .inheritStderr = false,
                                  .timeout = kDoctorProgramTimeout});
  if (!r || r->timedOut) return std::nullopt;
  std::string_view text = r->output.view();
  text = text.substr(0, text.find('\n'));
  const auto first = text.find(' ');
  if (!text.starts_with("OpenVPN ") || first == std::string_view::npos) return std::nullopt;
  return printable(text.substr(0, text.find(' ', first + 1)));
}

// 2. OpenVPN where the helper starts it.
std::vector<DoctorLine> checkOpenVPN(const DoctorSystem& sys) {
  if (!exists(sys.openVPNProgram))
    return {failure("OpenVPN is not installed at " + sys.openVPNProgram,
                    "ask your administrator to install the package openvpn")};
  if (auto r = rootOwnedPath(sys.openVPNProgram, true); !r)
    return {rootOwnershipFailure("OpenVPN", sys.openVPNProgram, r.error())};
  auto version = openVPNVersion(sys);
  if (!version)
    return {failure("OpenVPN at " + sys.openVPNProgram + " does not run",
                    "ask your administrator to reinstall the package openvpn")};
  return {pass(*version + " is installed at " + sys.openVPNProgram)};
}

// 3. sudo lets this user run the helper without a password.
std::vector<DoctorLine> checkHelperRule(const DoctorSystem& sys) {
  const std::string command = sys.installedProgram + " " + kHelperCommand;
  if (::geteuid() == 0) return {pass("Running as root: the helper runs without sudo")};
  if (!exists(sys.sudoProgram))
    return {
        failure("sudo is not installed at " + sys.sudoProgram, "ask your administrator to install the package sudo")};
  auto r = sys.env->runner().run({.path = sys.sudoProgram,
                                  .args = {"-n", "-l", sys.installedProgram, kHelperCommand},
                                  .env = std::nullopt,
                                  .inheritStderr = false,
                                  .timeout = kDoctorProgramTimeout});
  if (r && !r->timedOut && r->exitStatus == 0)
    return {pass("sudo lets this user run " + command + " without a password")};
  if (!r) return {failure("sudo could not be run: " + r.error().text(), "ask your administrator to reinstall sudo")};
  const std::string refused = "This user may not run " + command + " through sudo";
  switch (helperGroupState(sys.helperGroup)) {
    case HelperGroupState::kNoGroup:
      return {failure(refused + ": the group " + sys.helperGroup + " does not exist, so no sudo rule is installed",
                      "ask your administrator to install the pelmar package")};
    case HelperGroupState::kNotInThisLogin:
      return {failure(refused + ": the membership in the group " + sys.helperGroup + " is newer than this login",
                      "log out of the desktop and log in again")};
    case HelperGroupState::kNoRule:
      return {failure(refused + ": the sudo rule " + std::string(kHelperSudoRule) + " is missing",
                      "ask your administrator to restore it with: " + std::string(kRestoreSudoRule))};
    case HelperGroupState::kInThisLogin:
      return {failure(
          refused + " although this login is in the group " + sys.helperGroup + ": the sudo rule does not admit it",
          "ask your administrator to restore the rule with: " + std::string(kRestoreSudoRule))};
    case HelperGroupState::kNotMember:
      break;
  }
  return {failure(refused, kAskForGroup)};
}

// 4. The marker that admits the local test portal, when there is one. Its
// content is root's to read; from the desktop user its shape is what shows.
std::vector<DoctorLine> checkTestOrigin(const DoctorSystem& sys) {
  const std::string path = sys.markerDir + "/test-origin";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  const bool shaped = rootOwnedPath(sys.markerDir, false).has_value() && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                      (st.st_mode & 0777) == 0600 && st.st_size <= kMarkerCap &&
                      static_cast<size_t>(st.st_size) == kMarkerContent.size();
  if (!shaped)
    return {failure("Test-origin marker " + path + " is present but not a root-only file holding " +
                        std::string(kLocalTestPortal) + ", so the helper ignores it",
                    "ask your administrator to remove it (sudo rm " + path + ")")};
  return {pass("Test-origin marker " + path + " is present: the helper also admits the local test portal " +
               std::string(kLocalTestPortal) + " (PELMAR_PORTAL); production machines must not have it")};
}

// 4b. systemd-resolved, which takes the DNS servers a VPN server pushes. Only
// a warning: the tunnel works without it, names inside the organisation do not.
std::vector<DoctorLine> checkResolver(const DoctorSystem& sys) {
  struct stat st {};
  if (::stat(sys.resolvedSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return {pass("systemd-resolved runs: DNS servers a VPN server pushes are applied")};
  return {DoctorLine{.OK = true,
                     .Text = "systemd-resolved is not running, so DNS servers a VPN server pushes are not applied; ask "
                             "your administrator to install the package systemd-resolved if the VPN's names do not "
                             "resolve",
                     .Warning = true}};
}

// 4c. The administrator's lockdown: the rules in force are the policy's (only
// the helper may list them), and while no tunnel is up, traffic is blocked.
// Nothing is said without a policy that asks for lockdown.
std::vector<DoctorLine> checkLockdown(const DoctorSystem& sys) {
  constexpr std::string_view kReload = "ask your administrator to run: sudo pelmar lockdown-load";
  auto policy = readPolicy();
  if (!policy)
    return {failure("The lockdown policy cannot be used: " + policy.error().text(),
                    "ask your administrator to correct it; the rules loaded before stay in force")};
  if (!*policy || !(*policy)->Lockdown) return {};
  std::vector<DoctorLine> lines;
  auto reply = askHelperAboutLockdown(kLockdownCheck, sys.env->runner());
  if (!reply) {
    lines.push_back(DoctorLine{
        .OK = true, .Text = "The lockdown rules in force cannot be checked: " + reply.error().text(), .Warning = true});
  } else if (reply->InForce == "matches") {
    lines.push_back(pass(std::string("Lockdown holds: the rules in force match ") + kPolicyFile));
  } else if (reply->InForce == "differs") {
    lines.push_back(failure(std::string("The lockdown rules in force do not match ") + kPolicyFile, kReload));
  } else {
    lines.push_back(failure(std::string("The lockdown rules of ") + kPolicyFile + " are not in force", kReload));
  }
  if (currentTunnel(*sys.env).Phase != TunnelPhase::kConnected)
    lines.push_back(DoctorLine{.OK = true, .Text = kTrafficBlockedText, .Warning = true});
  return lines;
}

// 5. The portal answers over TLS (any HTTP status will do) within 5 s.
std::vector<DoctorLine> checkPortal(const DoctorSystem& sys) {
  auto origin = portalOrigin(*sys.env);
  if (!origin) return {failure("PELMAR_PORTAL is not usable: " + origin.error().text(), "unset PELMAR_PORTAL")};
  CappedClock capped(sys.env->clock(), kDoctorPortalTimeout);
  if (auto answered = probePortal(*origin, capped); !answered) {
    // Reached, but its certificate authority is not in the system store: the
    // network and proxy are not at fault.
    if (answered.error().hasCode(ErrorCode::kUntrustedPortalCA)) {
      const auto& members = answered.error().members();
      const std::string cause = members.empty() ? answered.error().text() : members.front().text();
      return {
          failure("Portal " + *origin + " sent a certificate that this computer does not trust: " + printable(cause),
                  "ask your administrator to add the organisation's CA certificate to the system store (copy "
                  "it to /usr/local/share/ca-certificates/ as a .crt file, then run: sudo "
                  "update-ca-certificates)")};
    }
    return {failure("Portal " + *origin + " is not reachable: " + printable(answered.error().text()),
                    "check the network connection and any proxy or firewall, then run: pelmar doctor")};
  }
  if (origin->starts_with("https://")) return {pass("Portal " + *origin + " answers over TLS")};
  return {pass("Portal " + *origin + " answers (local development portal, without TLS)")};
}

std::string hoursAndMinutes(std::chrono::seconds left) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(left).count();
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// 6. A usable saved session, and the portal's word on it: one call, bounded
// like the portal probe, that needs the session (the server list). Its errors
// already name the next step ("session expired; run: pelmar login").
std::vector<DoctorLine> checkSession(const DoctorSystem& sys) {
  auto session = loadSession(*sys.env);
  if (!session) {
    const std::string text = capitalised(session.error().text());
    if (session.error().hasCode(ErrorCode::kNamesNextStep)) return {DoctorLine{false, text}};
    return {failure(text, "run: pelmar login")};
  }
  const std::string user = printable(session->Username);
  CappedClock capped(sys.env->clock(), kDoctorPortalTimeout);
  if (auto confirmed = confirmSession(*session, capped); !confirmed) {
    const PortalError& err = confirmed.error();
    if (err.code() == PortalErrorCode::kNoReply)
      return {failure("The portal could not confirm the session of " + user + ": " + printable(err.text()),
                      "check the network connection, then run: pelmar doctor")};
    if (err.refused())
      return {failure("The portal has ended the session of " + user, "sign in again with: pelmar login")};
    return {failure("The portal could not confirm the session of " + user + ": " + printable(err.text()),
                    "run: pelmar doctor again later")};
  }
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(session->ExpiresAt - sys.env->clock().now());
  return {pass("Signed in as " + user + "; the session expires at " +
               formatRFC3339(std::chrono::floor<std::chrono::seconds>(session->ExpiresAt)) + " (in " +
               hoursAndMinutes(left) + ")")};
}

// One saved profile of this account: its server, device number and bytes.
struct SavedDevice {
  std::string Server;
  std::int64_t Number = 0;
  Secret Profile;
};

// This account's saved profiles, in the order of their names; a profile
// without a device line is left to connect.
std::vector<SavedDevice> savedDevices(const Env& env, const std::string& account) {
  std::vector<SavedDevice> devices;
  const auto& dir = env.configDir();
  if (!dir || !fullMatch(patterns().accountID, account)) return devices;
  const std::string profiles = *dir + "/profiles/" + account;
  DIR* d = ::opendir(profiles.c_str());
  if (d == nullptr) return devices;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d))
    names.emplace_back(entry->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  constexpr std::string_view kProfileSuffix = ".ovpn";
  constexpr size_t kProfileCap = 131072;
  for (const std::string& name : names) {
    if (!name.ends_with(kProfileSuffix)) continue;
    const std::string server = name.substr(0, name.size() - kProfileSuffix.size());
    if (!fullMatch(patterns().serverID, server)) continue;
    auto profile = readPrivate(env, profiles + "/" + name, kProfileCap);
    if (!profile) continue;
    std::string digits;
    std::int64_t number = 0;
    if (!RE2::PartialMatch(re2::StringPiece(profile->view().data(), profile->view().size()), patterns().profileDeviceID,
                           &digits) ||
        std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc())
      continue;
    devices.push_back({server, number, std::move(*profile)});
  }
  return devices;
}

// A saved profile is stale when it no longer passes the check connect makes
// before every start: the fixed template and the match against the trust
// catalog fetched just now (the portal moved the server, renamed its
// certificate, replaced its CA, or the device certificate expired). Connect
// refuses it and never replaces it by itself.
std::optional<DoctorLine> staleProfile(const SavedDevice& saved, const std::string& device,
                                       const std::vector<ProfileTrustEntry>& catalog, const Env& env) {
  auto checked = validateTrustedProfile(saved.Profile.view(), catalog, saved.Server, env.clock().now());
  if (checked) return std::nullopt;
  const bool listed = std::ranges::any_of(catalog, [&](const ProfileTrustEntry& e) { return e.ID == saved.Server; });
  if (!listed)
    return failure(device + " is for a server the portal no longer lists in its trust catalog",
                   "ask your administrator whether " + saved.Server +
                       " is still in service; if not, run: pelmar remove-device " + saved.Server);
  return failure(device + " has a saved profile that no longer matches what the portal requires (" +
                     printable(checked.error().text()) + ")",
                 "run: pelmar remove-device " + saved.Server + ", then connect again for a new profile");
}

// 6b. What the portal says of each device this computer holds a key for: a
// revoked or forgotten one fails every connect until it is dealt with, and so
// does a stale profile.
std::vector<DoctorLine> checkDevices(const DoctorSystem& sys) {
  auto session = loadSession(*sys.env);
  if (!session) return {};
  std::vector<DoctorLine> lines;
  CappedClock capped(sys.env->clock(), kDoctorPortalTimeout);
  const std::vector<SavedDevice> saved = savedDevices(*sys.env, session->Username);
  if (saved.empty()) return lines;
  // Fetched once, just before the profiles are matched against it.
  auto catalog = profileTrust(*session, capped);
  for (const SavedDevice& entry : saved) {
    const std::string& server = entry.Server;
    const std::string device =
        "This computer's device for " + server + " (device-" + std::to_string(entry.Number) + ")";
    const std::string again = "run: pelmar remove-device " + server + ", then connect again";
    auto record = ownedDeviceRecord(*session, entry.Number, capped);
    if (!record) {
      const PortalError& err = record.error();
      // The portal and session checks above already said why no answer came.
      if (err.code() == PortalErrorCode::kNoReply || err.refused()) continue;
      if (err.code() == PortalErrorCode::kNotFound) {
        lines.push_back(failure(device + " is not known to the portal any more", again));
      } else {
        lines.push_back(
            failure(device + " could not be looked up: " + printable(err.text()), "run: pelmar doctor again later"));
      }
      continue;
    }
    if (record->Status == "revoked") {
      lines.push_back(failure(device + " was revoked at the portal",
                              "ask your administrator whether it may connect again; if so, " + again));
    } else if (record->Status != "active") {
      lines.push_back(failure(device + " is " + printable(record->Status) + " at the portal",
                              "ask your administrator to approve it"));
    } else if (!catalog) {
      if (catalog.error().code() == PortalErrorCode::kNoReply || catalog.error().refused()) continue;
      lines.push_back(failure(device + "'s profile could not be checked: " + printable(catalog.error().text()),
                              "run: pelmar doctor again later"));
    } else if (auto stale = staleProfile(entry, device, *catalog, *sys.env)) {
      lines.push_back(std::move(*stale));
    } else {
      lines.push_back(pass(device + " is active at the portal, and its profile matches the trust catalog"));
    }
  }
  return lines;
}

// What the controller says of a reconnect in progress; nothing when it does
// not run, does not answer or is not reconnecting.
std::optional<AgentReconnect> controllerReconnect(const DoctorSystem& sys) {
  auto path = agentSocketPath(*sys.env);
  if (!path) return std::nullopt;
  return askReconnectState(*path, sys.env->clock(), kDoctorControllerTimeout);
}

// 7. The tunnel record and what OpenVPN's management interface says of it.
std::vector<DoctorLine> checkTunnel(const DoctorSystem& sys) {
  const TunnelStatus status = currentTunnel(*sys.env);
  const std::string server = status.ServerID;
  if (status.Err && server.empty()) {
    auto path = tunnelStatePath(*sys.env);
    return {failure("The tunnel record cannot be read: " + status.Err->text(),
                    "once no tunnel of yours is up, remove " + (path ? *path : std::string("tunnel.json")))};
  }
  if (server.empty()) return {pass("No tunnel is recorded")};
  // A refused management port, or OpenVPN on its way out: the tunnel the
  // record names is gone, and a disconnect clears the record, unless the
  // controller is bringing it back (a disconnect would end that).
  const bool gone =
      (status.Err && status.Err->hasErrno(ECONNREFUSED)) || (!status.Err && status.Phase == TunnelPhase::kDisconnected);
  if (gone) {
    if (auto back = controllerReconnect(sys); back && back->ServerID == server) {
      // Given up: why, and the record is as stale as without a controller.
      if (!back->Stopped.empty())
        return {DoctorLine{false, reconnectingText(*back)},
                failure("The tunnel record for " + server + " is stale: its OpenVPN has stopped",
                        "run: pelmar disconnect")};
      return {DoctorLine{.OK = true, .Text = reconnectingText(*back), .Warning = true}};
    }
  }
  const std::string stale = "The tunnel record for " + server + " is stale: its OpenVPN has stopped";
  if (status.Err && status.Err->hasErrno(ECONNREFUSED)) return {failure(stale, "run: pelmar disconnect")};
  if (status.Err)
    return {failure("The tunnel to " + server + " cannot be checked: " + status.Err->text(),
                    "run: pelmar disconnect, then: pelmar status")};
  if (status.Phase == TunnelPhase::kDisconnected) return {failure(stale, "run: pelmar disconnect")};
  std::vector<DoctorLine> lines{
      pass("Tunnel to " + server + ": OpenVPN reports " + std::string(commandLineWord(status.Phase)))};
  // A server that pushes no session token ends every tunnel at its first
  // renegotiation: the client has no password left to send.
  if (auto state = loadTunnelState(*sys.env); state && serverPushesToken(*state, sys.env->clock()) == false) {
    lines.push_back(failure(
        "The VPN server of " + server + " pushes no session token, so the tunnel ends at its first renegotiation",
        "ask its operators to add auth-gen-token to the server (see Pelmar's operator guide)"));
  }
  return lines;
}

// 8. The controller answers "status" on its socket.
std::vector<DoctorLine> checkController(const DoctorSystem& sys) {
  auto path = agentSocketPath(*sys.env);
  if (!path) return {failure("The controller's socket cannot be found: " + path.error().text(), kStartController)};
  auto conn = dialUnix(*path, sys.env->clock().deadlineAfter(kDoctorControllerTimeout));
  if (!conn) return {failure("The controller (pelmar agent) is not running", kStartController)};
  const Deadline deadline = sys.env->clock().deadlineAfter(kDoctorControllerTimeout);
  AgentResponse resp;
  if (!writeAgentMessage(conn->get(), AgentRequest{.Version = kAgentProtocolVersion, .Action = "status"}, deadline,
                         "controller") ||
      !readAgentMessage(conn->get(), resp, deadline, "controller") || !resp.OK)
    return {failure("The controller (pelmar agent) does not answer on " + *path,
                    "restart it with: systemctl --user restart pelmar-agent.service")};
  return {pass("The controller (pelmar agent) answers on " + *path)};
}

// The manifest's "path" when it is a host manifest for com.pelmar.access.
std::optional<std::string> manifestProgram(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  const auto data = readUpTo(fd.get(), kManifestReadCap, file);
  if (!data) return std::nullopt;
  const auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (!doc.is_object() || !doc.contains("name") || doc["name"] != "com.pelmar.access" || !doc.contains("path") ||
      !doc["path"].is_string())
    return std::nullopt;
  return doc["path"].get<std::string>();
}

// 9. For every browser this user has, the host manifest that lets the
// extension start browser-bridge.
std::vector<DoctorLine> checkBrowsers(const DoctorSystem& sys) {
  auto home = sys.env->homeDir();
  if (!home)
    return {failure("$HOME is not defined, so no browser can be checked", "run pelmar doctor in your desktop session")};
  struct Browser {
    const char* name;
    const char* profile;
    const char* systemManifest;  // for every user, written by pelmar-browser-hosts
  };
  constexpr Browser kBrowsers[] = {
      {"Chrome", "/.config/google-chrome", "/etc/opt/chrome/native-messaging-hosts/com.pelmar.access.json"},
      {"Chromium", "/.config/chromium", "/etc/chromium/native-messaging-hosts/com.pelmar.access.json"}};
  std::vector<DoctorLine> lines;
  for (const Browser& b : kBrowsers) {
    const std::string profile = *home + b.profile;
    struct stat st {};
    if (::stat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string manifest = profile + "/NativeMessagingHosts/com.pelmar.access.json";
    const std::string name = b.name;
    // The user's own manifest wins; without it the browser reads the system's.
    if (!exists(manifest) && exists(b.systemManifest)) manifest = b.systemManifest;
    if (!exists(manifest)) {
      lines.push_back(failure(name + " has no Pelmar native host manifest (" + manifest + ")", kInstallBridge));
      continue;
    }
    auto program = manifestProgram(manifest);
    if (!program) {
      lines.push_back(failure(name + "'s native host manifest " + manifest + " is unreadable", kInstallBridge));
      continue;
    }
    if (::access(program->c_str(), X_OK) != 0) {
      lines.push_back(failure(
          name + "'s native host manifest names " + printable(*program) + ", which is not an executable program",
          kInstallBridge));
      continue;
    }
    lines.push_back(pass(name + " finds browser-bridge at " + printable(*program) + " (" + manifest + ")"));
  }
  if (lines.empty()) lines.push_back(pass("No Chrome or Chromium profile: no browser extension to serve"));
  return lines;
}

// The checks in the order a help desk asks. Adding a check is adding a row;
// a row may report nothing (a marker that is absent) or several lines.
using DoctorCheck = std::vector<DoctorLine> (*)(const DoctorSystem&);
// 0. Which build answers: what a help desk asks first.
std::vector<DoctorLine> checkVersion(const DoctorSystem&) {
  return {pass(std::string("Pelmar ") + pelmarVersion + ", built for the portal " + approvedPortalOrigin)};
}

constexpr DoctorCheck kDoctorChecks[] = {
    checkVersion, checkInstalledProgram, checkOpenVPN, checkHelperRule, checkTestOrigin, checkResolver, checkLockdown,
    checkPortal,  checkSession,          checkDevices, checkTunnel,     checkController, checkBrowsers,
};

}  // namespace

DoctorSystem systemDoctor(const Env& env) {
  return DoctorSystem{.installedProgram = kInstalledProgram,
                      .openVPNProgram = kOpenVPNProgram,
                      .sudoProgram = kSudoProgram,
                      .markerDir = kMarkerDir,
                      .helperGroup = kHelperGroup,
                      .resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve",
                      .env = &env};
}

std::vector<DoctorLine> runDoctorChecks(const DoctorSystem& sys, const std::function<void(const DoctorLine&)>& seen) {
  std::vector<DoctorLine> lines;
  for (const DoctorCheck check : kDoctorChecks) {
    for (DoctorLine& line : check(sys)) {
      if (seen) seen(line);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace pelmar
