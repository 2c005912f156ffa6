/*
 * Loads the saved session and uses it to fetch the account's server list; the first step that
 * fails ends the call.
 */
#include "ops/servers.h"

#include <utility>

#include "portal/endpoints.h"
#include "portal/session.h"

namespace pelmar {

Result<std::vector<ServerChoice>> accountServers(const Env& env) {
  Clock& clock = env.clock();
  auto session = loadSession(env);
  if (!session) return fail(session.error());
  auto servers = listServers(*session, clock);
  if (!servers) return fail(servers.error());
  return std::move(*servers);
}

}  // namespace pelmar
