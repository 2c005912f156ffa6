#include "cli/connect_command.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "base/terminal.h"
#include "ops/connect.h"

namespace pelmar {

namespace {

using Operation = Result<void> (*)(std::string_view server, std::ostream& out, const ConnectSeams& seams);

// The operation with a progress line on standard error, only when that is a
// terminal: scripts and pipes see exactly the command's own output.
Result<void> withProgress(Operation operation, std::string_view server, std::ostream& out, const Env& env) {
  std::optional<TerminalProgress> terminal;
  if (isTerminal(STDERR_FILENO)) terminal.emplace(std::cerr);
  return operation(server, out, {.env = env, .progress = terminal ? static_cast<Progress&>(*terminal) : noProgress()});
}

}  // namespace

Result<void> connectCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env) {
  return withProgress(connectForCommandLine, args.size() > 1 ? args[1] : std::string(), out, env);
}

Result<void> switchCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env) {
  return withProgress(switchForCommandLine, args[1], out, env);
}

}  // namespace pelmar
