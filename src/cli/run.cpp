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

// Every command, for `pelmar --help`: the usage line first, as for any
// other word, then one line each, those meant for programs last.
constexpr std::string_view kCommandList =
    "Commands:\n"
    "  login                 sign in to the portal (user name, password, authenticator code)\n"
    "  servers               list the VPN servers this account may use\n"
    "  connect [SERVER]      connect to SERVER (without it: the account's one server)\n"
    "  switch SERVER         stop the tunnel, then connect to SERVER\n"
    "  status [--json]       the tunnel's state (--json: one JSON object, and the exit status\n"
    "                        0 connected, 2 connecting, 3 disconnected, 1 unknown)\n"
    "  disconnect            stop the tunnel\n"
    "  remove-device SERVER  revoke this computer's device for SERVER, then delete its key\n"
    "  logout                stop the tunnel and sign out\n"
    "  agent                 the controller for the browser extension (run by the user service)\n"
    "  doctor                check the whole set-up and name the next step\n"
    "  bugreport [FILE]      write a file for your administrator, without any secret\n"
    "  --version             this build's version and portal\n"
    "  --help                this list\n"
    "For other programs: login-ui, session-status, vpn-helper-connect (see man pelmar)\n";

Result<void> helpCommand(const std::vector<std::string>&, std::ostream& out, const Env&) {
  out << kUsageLine << '\n' << kCommandList;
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
    {"status",         1, 2, statusCommand},
    {"disconnect",     1, 1, disconnectCommand},
    {"remove-device",  2, 2, removeDeviceCommand},
    {"connect",        1, 2, connectCommand},
    {"switch",         2, 2, switchCommand},
    {"vpn-helper-connect", 1, 1, nullptr, &Roles::vpnHelperConnect},
    {"agent",          1, 1, nullptr, &Roles::agent},
    {"--version",      1, 1, versionCommand},
    {"--help",         1, 1, helpCommand},
    {"doctor",         1, 1, nullptr, &Roles::doctor},
    {"bugreport",      1, 2, nullptr, &Roles::bugreport},
    {"lockdown-load",  1, 1, nullptr, &Roles::lockdownLoad},
    {"captive-portal", 1, 1, captivePortalCommand},
};
// clang-format on

int exitStatusAsked = 0;

}  // namespace

void requestExitStatus(int status) {
  exitStatusAsked = status;
}

int requestedExitStatus() {
  return exitStatusAsked;
}

Result<void> run(const std::vector<std::string>& args, std::ostream& out, const Roles& roles, const Env& env) {
  exitStatusAsked = 0;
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
