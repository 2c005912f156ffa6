#include "ops/servers.h"

#include "portal/endpoints.h"
#include "portal/session.h"

namespace pelmar {

Result<std::vector<serverChoice>> accountServers(const Env& env) {
  Clock& clock = env.clock();
  auto session = loadSession(env);
  if (!session) return fail(session.error());
  return listServers(*session, clock);
}

}  // namespace pelmar
