#include "ops/device_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/json.h"
#include "base/patterns.h"
#include "base/text.h"
#include "portal/endpoints.h"
#include "portal/records.h"
#include "profile/device_line.h"
#include "profile/trust_match.h"
#include "store/config_dir.h"
#include "store/private_files.h"

namespace pelmar {

namespace {

constexpr const char* kInvalidDeviceProfile = "portal returned an invalid device profile";
constexpr const char* kInvalidGrant = "portal returned an invalid connection grant";

Result<std::string> profilesDir(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/profiles";
}

// link(2), repeated while a signal interrupts it; an existing target is success
// (reported through `existed`) and leaves both names alone.
Result<void> linkOnce(const std::string& from, const std::string& to, bool& existed) {
  existed = false;
  for (;;) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EEXIST) {
      existed = true;
      return {};
    }
    return failErrno(err, "link " + from + " " + to);
  }
}

// The trust catalog, fetched when first asked for and then kept for the rest
// of one call of deviceForServer: every check in it uses that one fetch.
class CatalogOnce {
 public:
  CatalogOnce(const ClientSession& session, Clock& clock) : session_(session), clock_(clock) {}
  const PortalResult<std::vector<ProfileTrustEntry>>& get() {
    if (!catalog_) catalog_.emplace(profileTrust(session_, clock_));
    return *catalog_;
  }

 private:
  const ClientSession& session_;
  Clock& clock_;
  std::optional<PortalResult<std::vector<ProfileTrustEntry>>> catalog_;
};

// Enrols this computer for the server and stores the issued profile, but only
// once every check of the issued device has passed.
Result<StoredDevice> enrol(const ClientSession& session, std::string_view id, const std::string& path, const Env& env,
                           const HostNameSource& hostName, CatalogOnce& trust) {
  Clock& clock = env.clock();
  auto issued = enrolDevice(session, DeviceRequest{deviceLabel(hostName), std::string(id)}, clock);
  if (!issued) return fail(issued.error());
  IssuedDevice& device = *issued;

  const auto& catalog = trust.get();
  if (!catalog) return fail(catalog.error());

  // The reason is not reported: the portal sent something it must not have.
  if (device.ServerID != id || device.ID <= 0) return fail(kInvalidDeviceProfile);
  auto checked = TrustedProfile::check(std::move(device.Profile), *catalog, id, clock.now());
  if (!checked || checked->checked().DeviceID != device.ID) return fail(kInvalidDeviceProfile);
  if (auto written = writePrivate(env, path, checked->bytes()); !written) return fail(written.error());
  return StoredDevice{path, device.ID, std::move(*checked)};
}

// migrateLegacyDevice with the catalog of the caller's call.
Result<void> migrateWith(const ClientSession& session, std::string_view server, const std::string& target,
                         const Env& env, CatalogOnce& trust);

}  // namespace

Result<std::string> devicePath(const Env& env, std::string_view username, std::string_view id) {
  if (!fullMatch(patterns().accountID, username)) return fail("invalid account username");
  if (!fullMatch(patterns().serverID, id)) return fail("invalid server ID");
  auto dir = profilesDir(env);
  if (!dir) return fail(dir.error());
  return *dir + "/" + std::string(username) + "/" + std::string(id) + ".ovpn";
}

Result<std::string> legacyDevicePath(const Env& env, std::string_view id) {
  if (!fullMatch(patterns().serverID, id)) return fail("invalid server ID");
  auto dir = profilesDir(env);
  if (!dir) return fail(dir.error());
  return *dir + "/" + std::string(id) + ".ovpn";
}

std::string staleProfileStep(std::string_view id) {
  const std::string server(id);
  return "this computer's saved profile for " + server + " no longer matches the portal; run: pelmar remove-device " +
         server + ", then connect again";
}

std::string forgottenDeviceStep(std::string_view id) {
  const std::string server(id);
  return "the portal no longer knows this computer's device for " + server + "; run: pelmar remove-device " + server +
         ", then connect again";
}

std::string refusedDeviceStep(std::string_view id) {
  return "the portal refuses connections for this computer's device for " + std::string(id) +
         " (revoked or not approved); contact your administrator";
}

bool noStoredDevice(const Env& env, std::string_view username, std::string_view id) {
  auto path = devicePath(env, username, id);
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<std::string> systemHostName() {
  // Room for the longest name (HOST_NAME_MAX) and its terminator; one more
  // byte that gethostname never touches keeps the text terminated.
  std::vector<char> buf(HOST_NAME_MAX + 2, '\0');
  if (::gethostname(buf.data(), HOST_NAME_MAX + 1) != 0) return std::nullopt;
  return std::string(buf.data());
}

std::string deviceLabel(const HostNameSource& hostName) {
  std::optional<std::string> name = hostName ? hostName() : std::nullopt;
  std::string label = name && !name->empty() ? *name : kDefaultDeviceLabel;
  if (label.size() > kDeviceLabelBytes) label.resize(kDeviceLabelBytes);
  label = std::string(trimSpace(label));
  // A host name of white space alone would leave nothing to show.
  return label.empty() ? kDefaultDeviceLabel : label;
}

Result<StoredDevice> deviceForServer(const ClientSession& session, std::string_view id, const Env& env,
                                     const HostNameSource& hostName) {
  Clock& clock = env.clock();
  auto path = devicePath(env, session.Username, id);
  if (!path) return fail(path.error());

  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  if (auto secured = secureDir(*dir); !secured) return fail(secured.error());
  if (auto secured = secureDir(parentDir(*path)); !secured) return fail(secured.error());

  // Only without a stored profile: move one of the older layout here, and
  // without that either, enrol.
  CatalogOnce trust(session, clock);
  auto read = readPrivate(env, *path, kProfileFileCap);
  if (!read && read.error().isNotExist()) {
    if (auto moved = migrateWith(session, id, *path, env, trust); !moved) return fail(moved.error());
    read = readPrivate(env, *path, kProfileFileCap);
    if (!read && read.error().isNotExist()) return enrol(session, id, *path, env, hostName, trust);
  }
  if (!read) return fail(read.error());
  const auto& catalog = trust.get();
  if (!catalog) return fail(catalog.error());
  auto checked = TrustedProfile::check(std::move(*read), *catalog, id, clock.now());
  // The stored profile stays untrusted and untouched; the line after the
  // match's own text names the way out (a revocation, or the portal saying it
  // no longer knows the device, removes it, and the next connect enrols).
  if (!checked) return fail(Error::joined({checked.error(), Error(staleProfileStep(id))}));
  const std::int64_t number = checked->checked().DeviceID;
  if (number == 0) return fail(std::string(kInvalidSavedDevice));
  return StoredDevice{*path, number, std::move(*checked)};
}

namespace {

Result<void> migrateWith(const ClientSession& session, std::string_view server, const std::string& target,
                         const Env& env, CatalogOnce& trust) {
  Clock& clock = env.clock();
  auto legacy = legacyDevicePath(env, server);
  if (!legacy) return fail(legacy.error());
  auto read = readPrivate(env, *legacy, kProfileFileCap);
  if (!read) {
    if (read.error().isNotExist()) return {};
    return fail(read.error());
  }
  const Secret profile = std::move(*read);
  auto number = savedDeviceID(profile.view());
  if (!number) return fail(number.error());

  auto record = ownedDeviceRecord(session, *number, clock);
  // The portal does not know the device: leave the older file for the user.
  if (!record && record.error().code() == PortalErrorCode::kNotFound) return {};
  if (!record) return fail(Error::wrap("cannot verify previous device owner", record.error()));
  const OwnedDevice& owned = *record;
  if (owned.ID != *number || owned.ServerID != server) return fail("previous device does not match this server");

  if (owned.Status == "revoked") return removeFile(*legacy);
  if (owned.Status != "active") return fail("previous device is unavailable");

  const auto& catalog = trust.get();
  if (!catalog) return fail(catalog.error());
  if (auto trusted = validateTrustedProfile(profile.view(), *catalog, server, clock.now()); !trusted)
    return fail(trusted.error());

  // A hard link never replaces a profile already stored under the new name.
  bool existed = false;
  if (auto linked = linkOnce(*legacy, target, existed); !linked) return fail(linked.error());
  if (existed) return {};
  if (auto removed = removeFile(*legacy); !removed) {
    // Undo the link so both names stay as they were; a failed undo is
    // reported beside the move error, never dropped.
    Error moveErr = Error::wrap("previous device migration failed to remove old key", removed.error());
    return fail(*joinErrors({std::move(moveErr), errorOf(removeFile(target))}));
  }
  return {};
}

}  // namespace

Result<void> migrateLegacyDevice(const ClientSession& session, std::string_view server, const std::string& target,
                                 const Env& env) {
  CatalogOnce trust(session, env.clock());
  return migrateWith(session, server, target, env, trust);
}

Result<Secret> grantForDevice(const ClientSession& session, std::int64_t id, std::string_view server, Clock& clock) {
  auto granted = requestGrant(session, id, clock);
  if (!granted) {
    // The portal's text first; then what it means for this computer and the
    // one next step.
    const PortalError& refusal = granted.error();
    if (refusal.code() == PortalErrorCode::kNotFound)
      return fail(Error::joined({refusal, Error(forgottenDeviceStep(server)).withCode(ErrorCode::kDeviceRefused)}));
    if (refusal.code() == PortalErrorCode::kForbidden)
      return fail(Error::joined({refusal, Error(refusedDeviceStep(server)).withCode(ErrorCode::kDeviceRefused)}));
    return fail(refusal);
  }
  ConnectionGrant& grant = *granted;
  if (grant.DeviceID != id || grant.ServerID != server || grant.Grant.size() != kGrantBytes ||
      !(grant.ExpiresAt > clock.now() + kGrantMinLifetime)) {
    return fail(kInvalidGrant);
  }
  return std::move(grant.Grant);
}

}  // namespace pelmar
