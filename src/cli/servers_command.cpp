#include "cli/servers_command.h"

#include "base/text.h"
#include "ops/servers.h"

namespace pelmar {

Result<void> serversCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  auto servers = accountServers(env);
  if (!servers) return fail(servers.error());
  if (servers->empty()) {
    out << kNoServersLine << '\n';
    return {};
  }
  // The list comes from the portal: each entry prints as one line of text.
  for (const ServerChoice& s : *servers)
    out << printable(s.ID) << "  " << printable(s.Name) << '\n';
  return {};
}

}  // namespace pelmar
