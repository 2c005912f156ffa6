#include "agent/agent_command.h"

#include <cstdio>
#include <cstdlib>

#include "agent/server.h"

namespace pelmar {

Result<void> agentCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  const auto sys = realAgentSystem(env);
  auto result = runAgent(out, AgentContext{.sys = sys.get(), .env = &env});
  if (!result) return result;
  // Connection tasks still running end with the process and are not waited
  // for; ending here, without running static destructors under them, keeps
  // them from touching objects that are being torn down.
  out.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pelmar
