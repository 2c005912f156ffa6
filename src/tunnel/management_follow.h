#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

// One management connection held open to follow OpenVPN's state as it
// changes: the password, "state on" (real-time ">STATE:" notifications) and
// "state" (the current state) go out in one write when it opens; from then on
// every state line that arrives, notification or reply, updates what is
// known. OpenVPN serves one management client at a time, so whoever holds
// this keeps every other client waiting until it is closed.
class ManagementFollow {
 public:
  // Dials within kManagementConnectTimeout, checks the listener's owner,
  // writes the request and reads until the "state" reply has ended, within
  // kManagementDeadline. Errors: those of managementCommand (the connect
  // error unchanged, the listener-owner error, "VPN control authentication
  // failed", the read error, "VPN control connection ended early"), and "VPN
  // did not report a known state" when the reply names none.
  static Result<ManagementFollow> open(const TunnelState& state, Clock& clock);

  // The descriptor to wait on for what OpenVPN sends next.
  int fd() const { return conn_.get(); }

  // Reads what has arrived without waiting. False once OpenVPN ended the
  // connection, it broke, or it sent something no OpenVPN sends (a refused
  // password, more than kManagementReadCap bytes without a line end).
  bool readArrived();

  // What the newest state line said: the phase, whether it was EXITING, and
  // the line's time and local address. ServerID is the record's.
  const TunnelStatus& status() const { return status_; }

 private:
  ManagementFollow(UniqueFd conn, std::string serverID) : conn_(std::move(conn)) { status_.ServerID = serverID; }
  // Takes the complete lines buffered so far; false on a line no OpenVPN sends.
  bool takeLines(std::vector<std::string>& lines);
  // Applies one state line (reply or notification); false when it names no known state.
  bool apply(const std::string& line);

  UniqueFd conn_;
  std::string pending_;
  TunnelStatus status_;
};

}  // namespace pelmar
