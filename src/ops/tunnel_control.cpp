/*
 * A note file marks a helper launch whose outcome is not yet recorded, and its presence decides
 * whether the helper is asked to stop stray tunnels. Settling runs under the tunnel lock, so it
 * cannot act on the note of a connect still at work. A disconnect settles first, then stops the
 * recorded tunnel.
 */
#include "ops/tunnel_control.h"

#include <sys/stat.h>

#include "ops/helper_launch.h"
#include "store/private_files.h"
#include "store/tunnel_lock.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

namespace {

Result<std::string> pendingStartPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/tunnel.starting";
}

bool startPending(const Env& env) {
  auto path = pendingStartPath(env);
  struct stat st {};
  // Only the note's presence counts, not its content. If the path or the lstat fails, no start is
  // taken to be pending.
  return path && ::lstat(path->c_str(), &st) == 0;
}

}  // namespace

Result<void> notePendingStart(const Env& env, std::string_view serverID) {
  auto path = pendingStartPath(env);
  if (!path) return fail(path.error());
  return writePrivate(env, *path, std::string(serverID) + "\n");
}

Result<void> forgetPendingStart(const Env& env) {
  auto path = pendingStartPath(env);
  if (!path) return fail(path.error());
  auto removed = removeFile(*path);
  if (!removed && !removed.error().isNotExist()) return removed;
  return {};
}

TunnelStatus tunnelStatusNow(const Env& env) {
  return currentTunnel(env);
}

Result<std::vector<std::string>> disconnect(const Env& env) {
  // The recorded tunnel is stopped even when what an interrupted connect left cannot be.
  auto settled = settleInterruptedConnect(env);
  if (auto stopped = disconnectTunnel(env); !stopped) return fail(stopped.error());
  if (!settled) return fail(settled.error());
  return lostTunnelLines(*settled);
}

Result<std::vector<std::string>> settleInterruptedConnectLocked(const Env& env) {
  if (!startPending(env)) return std::vector<std::string>{};
  // The recorded tunnel, if there is one, is this user's own and stays.
  auto record = loadTunnelState(env);
  // With a record on port 7505 the helper spares that tunnel; when no record loads, 0 spares none.
  const int keepPort = record ? static_cast<int>(record->Port) : 0;
  auto stopped = stopLostTunnels(keepPort, env.runner());
  if (!stopped) return fail(stopped.error());
  // The note goes only after the helper has answered, so a failed request leaves it for the next
  // command to try again.
  if (auto forgotten = forgetPendingStart(env); !forgotten) return fail(forgotten.error());
  return std::move(*stopped);
}

std::vector<std::string> lostTunnelLines(const std::vector<std::string>& servers) {
  std::vector<std::string> lines;
  for (const std::string& name : servers)
    lines.push_back("Stopped the VPN tunnel to " + name + " that an interrupted connect had started.");
  return lines;
}

Result<std::vector<std::string>> settleInterruptedConnect(const Env& env) {
  // This look without the lock spares the usual case from taking it. The locked function looks
  // again, because the connect that owned the note may have finished and removed it in between.
  if (!startPending(env)) return std::vector<std::string>{};
  auto lock = tryLockTunnel(env);
  if (!lock) return fail(lock.error());
  // A connect in progress: its note is not left behind.
  if (!lock->held()) return std::vector<std::string>{};
  return settleInterruptedConnectLocked(env);
}

Result<std::string> controllerSocketPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/agent.sock";
}

}  // namespace pelmar
