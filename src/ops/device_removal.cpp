#include "ops/device_removal.h"

#include <string>

#include "base/json.h"
#include "base/secret.h"
#include "ops/device_store.h"
#include "portal/endpoints.h"
#include "portal/records.h"
#include "portal/session.h"
#include "store/private_files.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

// The profile of the server, per-account first, else of the older layout;
// `path` is set to the file that was read.
Result<Secret> readSavedProfile(const Env& env, const ClientSession& session, std::string_view server,
                                std::string& path) {
  auto perAccount = devicePath(env, session.Username, server);
  if (!perAccount) return fail(perAccount.error());
  path = *perAccount;
  auto profile = readPrivate(env, path, kProfileFileCap);
  if (!profile && profile.error().isNotExist()) {
    auto legacy = legacyDevicePath(env, server);
    if (!legacy) return fail(legacy.error());
    path = *legacy;
    profile = readPrivate(env, path, kProfileFileCap);
  }
  if (!profile) return fail(Error::wrap("saved device profile unavailable", profile.error()));
  return Secret(std::move(*profile));
}

// Stops the recorded tunnel when it runs to this server; any other is left alone.
Result<void> stopTunnelTo(std::string_view server, const Env& env) {
  auto state = loadTunnelState(env);
  if (!state) {
    if (state.error().isNotExist()) return {};
    return fail(state.error());
  }
  if (state->ServerID != server) return {};
  return disconnectTunnel(env);
}

std::string perAccountPath(const Env& env, const ClientSession& session, std::string_view server) {
  auto path = devicePath(env, session.Username, server);
  return path ? *path : std::string();
}

Result<void> removeKey(const std::string& path) {
  if (auto removed = removeFile(path); !removed) {
    return fail(Error::wrap("device revoked but local key removal failed", removed.error()));
  }
  return {};
}

}  // namespace

Result<void> removeDevice(const ClientSession& session, std::string_view server, const Env& env) {
  Clock& clock = env.clock();
  std::string path;
  auto profile = readSavedProfile(env, session, server, path);
  if (!profile) return fail(profile.error());
  auto number = savedDeviceID(profile->view());
  if (!number) return fail(number.error());

  if (auto stopped = stopTunnelTo(server, env); !stopped) return stopped;

  // A missing "revoked" counts as false.
  auto revoked = revokeDevice(session, *number, clock);
  // A portal that does not know the device (it forgot it, or was rebuilt)
  // leaves nothing to revoke: the per-account key is of no use any more. An
  // older-layout file may be another account's, so it stays.
  const bool unknown = !revoked && revoked.error().code() == PortalErrorCode::kNotFound;
  if (unknown && path == perAccountPath(env, session, server)) return removeKey(path);
  if (!revoked)
    return fail(Error::wrap("device revocation could not be confirmed; local key retained", revoked.error()));
  if (!revoked->Revoked) return fail("portal did not confirm device revocation; local key retained");

  return removeKey(path);
}

Result<void> removeDevice(std::string_view server, const Env& env) {
  auto session = loadSession(env);
  if (!session) return fail(session.error());
  return removeDevice(*session, server, env);
}

}  // namespace pelmar
