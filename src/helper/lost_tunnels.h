#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelmar {

// Whose tunnel a session is: the uid the helper started it for (the desktop
// user sudo names, root when run directly), the server, and the portal user
// and device of the verified request. Written under the helper lock before
// OpenVPN starts, into "openvpn.owner" of the session directory (root's,
// 0600), beside the record of its process, as "UID SERVER USER DEVICE"; a
// record of an earlier version, still read for the tunnels it started, holds
// "UID SERVER" alone (no user, device 0).
struct SessionOwner {
  uid_t Uid = 0;
  std::string ServerID;
  std::string Username;
  std::int64_t DeviceID = 0;
  bool operator==(const SessionOwner&) const = default;
};

Result<void> recordSessionOwner(const std::string& sessionDir, const SessionOwner& owner);
std::optional<SessionOwner> readSessionOwner(const std::string& sessionDir);

// How the root side's journal names a tunnel: "SERVER for USER (device-N, uid
// UID)", or "SERVER for uid UID" where the record has no user.
std::string journalTunnelName(const SessionOwner& owner);

// A user's tunnel that the user side never recorded: a start whose helper was
// killed, or whose reply reached no saved record. Called under the helper
// lock: for every session directory of `uid`, an abandoned start (it still
// holds its runtime credentials) is stopped and removed; a tunnel that came
// up (its OpenVPN runs, its credentials are discarded) whose management port
// is not keepPort (the port of the user's own record, 0 for none) is stopped,
// its directory and log kept for the clean-up of finished sessions. Returns
// the owners of the tunnels that were up and were stopped, by directory name.
std::vector<SessionOwner> stopLostTunnels(const std::string& runtimeDir, uid_t uid, int keepPort, Clock& clock);

}  // namespace pelmar
