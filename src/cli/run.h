#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace pelmar {

inline constexpr const char* kUsageLine =
    "Usage: pelmar login | servers | connect [SERVER] | switch SERVER | status | disconnect | "
    "remove-device SERVER | logout | agent";

using CommandHandler = Result<void> (*)(const std::vector<std::string>& args, std::ostream& out, const Env& env);

// The commands that start a whole role of the program rather than call one
// operation: the controller, the root helper and the doctor (which looks at
// every layer). The program's main hands them in, so the command line links
// nothing below the operations.
struct Roles {
  CommandHandler agent = nullptr;
  CommandHandler vpnHelperConnect = nullptr;
  CommandHandler doctor = nullptr;
  CommandHandler bugreport = nullptr;
  CommandHandler lockdownLoad = nullptr;
};

// The dispatcher: picks the one command whose word equals args[0] exactly and
// whose argument count (the word included) is listed for it; any other command
// line writes the usage line to out and succeeds.
// Every command reads its time, environment and paths from env, which main
// builds once.
Result<void> run(const std::vector<std::string>& args, std::ostream& out, const Roles& roles, const Env& env);

// A command that succeeded but tells its caller something by the exit status
// (status --json: the tunnel's state) asks for that status here; main exits
// with it. run() starts every command at 0. One command runs per process.
void requestExitStatus(int status);
int requestedExitStatus();

}  // namespace pelmar
