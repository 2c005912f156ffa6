#pragma once

// The per-account store of this computer's device profiles and the portal
// calls that fill it (enrolment, migration of the older layout, grants):
// <config dir>/profiles/<account>/<server>.ovpn, and the older per-server
// layout <config dir>/profiles/<server>.ovpn that is only read, moved or
// deleted. Every profile stored, moved or handed out here has just passed the
// trust match against a catalog fetched immediately before.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "portal/session.h"
#include "profile/device_line.h"
#include "profile/trust_match.h"
#include "profile/validate_profile.h"

namespace pelmar {

// Profiles are read through the private-file rules with the template's size cap.
inline constexpr size_t kProfileFileCap = kMaxProfileSize;
// The label the portal shows for this computer: the host name cut to this many bytes.
inline constexpr size_t kDeviceLabelBytes = 70;
inline constexpr const char* kDefaultDeviceLabel = "My computer";

// <config dir>/profiles/<account>/<server>.ovpn. The account name is checked
// first ("invalid account username"), then the server ID ("invalid server ID").
Result<std::string> devicePath(const Env& env, std::string_view username, std::string_view id);
// <config dir>/profiles/<server>.ovpn, the older layout without the account.
Result<std::string> legacyDevicePath(const Env& env, std::string_view id);

// The line after a stored profile's failed trust match: what happened and
// the one command that removes it, so the next connect enrols anew.
std::string staleProfileStep(std::string_view id);
// The lines after a refused grant: the portal does not know the device (404),
// or refuses it (403: revoked, or not approved).
std::string forgottenDeviceStep(std::string_view id);
std::string refusedDeviceStep(std::string_view id);

// Whether deviceForServer is about to move or enrol a profile: none is stored
// for this account and server under the per-account layout (false when that
// cannot be told).
bool noStoredDevice(const Env& env, std::string_view username, std::string_view id);

// Where the label's host name comes from; nothing when it is unavailable.
using HostNameSource = std::function<std::optional<std::string>()>;
std::optional<std::string> systemHostName();
// The host name (or "My computer" when it is unavailable or empty) cut to its
// first 70 bytes, then trimmed of white space.
std::string deviceLabel(const HostNameSource& hostName = systemHostName);

// The profile to use for one server: where it is stored, its device number,
// and the bytes that passed the trust match, which are what a launch gets.
struct StoredDevice {
  std::string Path;
  std::int64_t ID = 0;
  TrustedProfile Profile;
};

// Reuses the stored profile (re-validated against a fresh catalog), moves one
// of the older layout when the portal confirms it, or enrols this computer;
// every check of the call uses one catalog fetch.
// An issued profile that fails any check gives "portal returned an invalid
// device profile" and nothing is written.
Result<StoredDevice> deviceForServer(const ClientSession& session, std::string_view id, const Env& env,
                                     const HostNameSource& hostName = systemHostName);

// Moves the older-layout profile of a server to target (a hard link, then the
// old name removed) when the portal reports it active and it passes the trust
// match; deletes it when the portal reports it revoked; leaves it when the
// portal does not know it (404) or target already exists. A failed move leaves
// both names as they were.
Result<void> migrateLegacyDevice(const ClientSession& session, std::string_view server, const std::string& target,
                                 const Env& env);

// A connection grant for the device, accepted only for this device and server,
// exactly 43 bytes long and valid for more than 5 seconds after the clock's
// now(); else "portal returned an invalid connection grant".
inline constexpr auto kGrantMinLifetime = std::chrono::seconds(5);
inline constexpr size_t kGrantBytes = 43;
Result<Secret> grantForDevice(const ClientSession& session, std::int64_t id, std::string_view server, Clock& clock);

}  // namespace pelmar
