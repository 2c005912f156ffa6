#include "cli/servers_command.h"

#include "portal/endpoints.h"
#include "store/session.h"

namespace pelmar {

Result<void> serversCommand(const std::vector<std::string>&, std::ostream& out) {
  auto session = loadSession();
  if (!session) return fail(session.error());
  auto servers = listServers(*session);
  if (!servers) return fail(servers.error());
  if (servers->empty()) {
    out << kNoServersLine << '\n';
    return {};
  }
  for (const serverChoice& s : *servers)
    out << s.ID << "  " << s.Name << '\n';
  return {};
}

}  // namespace pelmar
