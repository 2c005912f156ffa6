#pragma once

#include <cstdint>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/secret.h"

namespace pelmar {

// The saved tunnel record, "tunnel.json": the tunnel this user last started
// and how to reach the OpenVPN management interface that controls it. Its
// presence means a tunnel was started and not yet confirmed stopped.
struct TunnelState {
  std::string ServerID;
  std::int64_t Port = 0;  // management port on 127.0.0.1
  pelmar::Secret Secret;  // management password: never printed or logged

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("server_id", self.ServerID);
    f("port", self.Port);
    f("secret", self.Secret);
  }
};

inline constexpr size_t kTunnelFileCap = 4096;

// <config dir>/tunnel.json.
Result<std::string> tunnelStatePath(const Env& env);

// The checked record. A missing file or config directory gives the not-found
// error unchanged (isNotExist(): no tunnel); the private-file errors pass
// through unchanged; any decoding or field-rule failure is "invalid local
// tunnel state".
Result<TunnelState> loadTunnelState(const Env& env);

// Replaces tunnel.json with the record as compact JSON, after dropping a
// stop note of an earlier tunnel.
Result<void> saveTunnelState(const Env& env, const TunnelState& state);

// A stop that OpenVPN accepted ("signal SIGTERM" answered) is noted in
// <config dir>/tunnel.stopping ("<server>:<port>") until the record goes, so
// that whoever later finds that OpenVPN gone (the controller's watch, in any
// process) knows it went because it was told to, even when the stop itself
// gave up waiting.
Result<void> noteStopAccepted(const Env& env, const TunnelState& state);
// True when the note names this record's server and port.
bool stopWasAccepted(const Env& env, const TunnelState& state);
// Removes the note; a missing note is no error.
Result<void> forgetStopNote(const Env& env);

}  // namespace pelmar
