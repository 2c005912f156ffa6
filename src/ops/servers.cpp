#include "ops/servers.h"

#include "portal/endpoints.h"
#include "portal/session.h"

namespace pelmar {

Result<std::vector<serverChoice>> accountServers(Clock& clock) {
  auto session = loadSession(clock);
  if (!session) return fail(session.error());
  return listServers(*session);
}

}  // namespace pelmar
