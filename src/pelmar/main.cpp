#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_command.h"
#include "base/env.h"
#include "cli/run.h"
#include "doctor/bugreport.h"
#include "doctor/doctor_print.h"
#include "helper/helper_command.h"
#include "helper/lockdown.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_records.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const pelmar::Roles roles{.agent = pelmar::agentCommand,
                            .vpnHelperConnect = pelmar::vpnHelperConnectCommand,
                            .doctor = pelmar::doctorCommand,
                            .bugreport = pelmar::bugreportCommand,
                            .lockdownLoad = pelmar::lockdownLoadCommand};
  // The one place the program reads its environment and picks the real clock
  // and process runner; every command takes them from here.
  const pelmar::Env env = pelmar::Env::fromProcess();
  auto result = pelmar::run(args, std::cout, roles, env);
  std::cout.flush();
  if (!result) {
    // A joined error has one cause per line; only the first carries the prefix.
    std::fprintf(stderr, "pelmar: %s\n", result.error().text().c_str());
    // The helper tells its caller apart a grant the VPN server refused.
    if (!args.empty() && args[0] == pelmar::kHelperCommand && result.error().hasCode(pelmar::ErrorCode::kDeviceRefused))
      return pelmar::kHelperExitGrantRefused;
    return 1;
  }
  return pelmar::requestedExitStatus();
}
