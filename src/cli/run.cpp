#include "cli/run.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "base/build_config.h"
#include "base/core_dumps.h"
#include "cli/connect_command.h"
#include "cli/disconnect_command.h"
#include "cli/login_command.h"
#include "cli/remove_device_command.h"
#include "cli/servers_command.h"
#include "cli/status_command.h"
#include "ops/sign_in.h"

namespace pelmar {

namespace {

struct Command {
  std::string_view word;
  size_t minArgs;  // the word included
  size_t maxArgs;
  CommandHandler handler;                 // a command of the command line's own
  CommandHandler Roles::*role = nullptr;  // or one of the roles main hands in
};

Result<void> sessionStatus(const std::vector<std::string>&, std::ostream&, const Env& env) {
  auto session = signedInSession(env);
  if (!session) return fail(session.error());
  return {};
}

// Which build this is: the release and the portal built in. Not on the usage
// line, like the other commands meant for programs and help desks.
Result<void> versionCommand(const std::vector<std::string>&, std::ostream& out, const Env&) {
  out << "pelmar " << pelmarVersion << '\n' << "portal: " << approvedPortalOrigin << '\n';
  return {};
}

// Adding a command is adding a row.
// clang-format off
constexpr Command kCommands[] = {
    {"session-status", 1, 1, sessionStatus},
    {"login",          1, 1, loginCommand},
    {"login-ui",       1, 1, loginUICommand},
    {"logout",         1, 1, logoutCommand},
    {"servers",        1, 1, serversCommand},
    {"status",         1, 1, statusCommand},
    {"disconnect",     1, 1, disconnectCommand},
    {"remove-device",  2, 2, removeDeviceCommand},
    {"connect",        1, 2, connectCommand},
    {"switch",         2, 2, switchCommand},
    {"vpn-helper-connect", 1, 1, nullptr, &Roles::vpnHelperConnect},
    {"agent",          1, 1, nullptr, &Roles::agent},
    {"--version",      1, 1, versionCommand},
    {"doctor",         1, 1, nullptr, &Roles::doctor},
};
// clang-format on

}  // namespace

Result<void> run(const std::vector<std::string>& args, std::ostream& out, const Roles& roles, const Env& env) {
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (args[0] == c.word && args.size() >= c.minArgs && args.size() <= c.maxArgs) {
        const CommandHandler handler = c.role != nullptr ? roles.*c.role : c.handler;
        if (handler == nullptr) break;  // a role this program was built without
        // Once, before any command reads a session, a grant or a password.
        if (auto off = disableCoreDumps(); !off) return off;
        return handler(args, out, env);
      }
    }
  }
  out << kUsageLine << '\n';
  return {};
}

}  // namespace pelmar
