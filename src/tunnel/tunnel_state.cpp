/*
 * Keeps two private files in the configuration directory: the tunnel record as JSON, and a short
 * note naming the tunnel whose stop was accepted. A loaded record is returned only after its
 * server ID, port and secret length pass their checks. The note counts only while its server ID
 * and port equal those of the record it is compared with.
 */
#include "tunnel/tunnel_state.h"

#include "base/json.h"
#include "base/patterns.h"
#include "store/private_files.h"

namespace pelmar {

namespace {

constexpr std::int64_t kMinPort = 1024;
constexpr std::int64_t kMaxPort = 65535;
// The helper issues 43 characters; anything much shorter was not made by it.
constexpr size_t kMinSecretBytes = 40;
// "<server>:<port>": a server ID and a port, far below this.
constexpr size_t kStopNoteCap = 128;

Result<std::string> stopNotePath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/tunnel.stopping";
}

std::string stopNoteText(const TunnelState& state) {
  return state.ServerID + ":" + std::to_string(state.Port);
}

}  // namespace

Result<std::string> tunnelStatePath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/tunnel.json";
}

Result<TunnelState> loadTunnelState(const Env& env) {
  auto path = tunnelStatePath(env);
  if (!path) return fail(path.error());
  auto read = readPrivate(env, *path, kTunnelFileCap);
  // Passed on unchanged, so a missing record still tests isNotExist(), unlike a damaged one.
  if (!read) return fail(read.error());
  const Secret data = std::move(*read);

  TunnelState state;
  // The decoder's own message is dropped: the one answer for a damaged record
  // is that it is invalid.
  if (!decodeJson(data.view(), state) || !fullMatch(patterns().serverID, state.ServerID) || state.Port < kMinPort ||
      state.Port > kMaxPort || state.Secret.size() < kMinSecretBytes) {
    return fail("invalid local tunnel state");
  }
  return state;
}

Result<void> saveTunnelState(const Env& env, const TunnelState& state) {
  auto path = tunnelStatePath(env);
  if (!path) return fail(path.error());
  // A new tunnel may reuse the server and port, and an old note would then match it. If the
  // removal fails, the old record stays; if the write below fails, the note is already gone.
  if (auto dropped = forgetStopNote(env); !dropped) return dropped;
  const Secret encoded = encodeSecretJson(state);
  return writePrivate(env, *path, encoded.view());
}

Result<void> noteStopAccepted(const Env& env, const TunnelState& state) {
  auto path = stopNotePath(env);
  if (!path) return fail(path.error());
  return writePrivate(env, *path, stopNoteText(state));
}

// A note that is missing, unreadable or over the cap counts as no accepted stop.
bool stopWasAccepted(const Env& env, const TunnelState& state) {
  auto path = stopNotePath(env);
  if (!path) return false;
  auto read = readPrivate(env, *path, kStopNoteCap);
  return read && read->view() == stopNoteText(state);
}

Result<void> forgetStopNote(const Env& env) {
  auto path = stopNotePath(env);
  if (!path) return fail(path.error());
  auto removed = removeFile(*path);
  // A missing note is success, since saving calls this whether or not one exists.
  if (!removed && !removed.error().isNotExist()) return removed;
  return {};
}

}  // namespace pelmar
