#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelmar {

// Whose tunnel a session is: the uid the helper started it for (the desktop
// user sudo names, root when run directly) and the server. Written under the
// helper lock before OpenVPN starts, into "openvpn.owner" of the session
// directory (root's, 0600), beside the record of its process.
struct SessionOwner {
  uid_t Uid = 0;
  std::string ServerID;
};

Result<void> recordSessionOwner(const std::string& sessionDir, const SessionOwner& owner);
std::optional<SessionOwner> readSessionOwner(const std::string& sessionDir);

// A user's tunnel that the user side never recorded: a start whose helper was
// killed, or whose reply reached no saved record. Called under the helper
// lock: for every session directory of `uid`, an abandoned start (it still
// holds its runtime credentials) is stopped and removed; a tunnel that came
// up (its OpenVPN runs, its credentials are discarded) whose management port
// is not keepPort (the port of the user's own record, 0 for none) is stopped,
// its directory and log kept for the clean-up of finished sessions. Returns
// the servers of the tunnels that were up and were stopped, by directory name.
std::vector<std::string> stopLostTunnels(const std::string& runtimeDir, uid_t uid, int keepPort, Clock& clock);

}  // namespace pelmar
