#include "cli/connect_command.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "base/terminal.h"
#include "ops/connect.h"
#include "store/session.h"
#include "tunnel/tunnel_status.h"

namespace pelmar {

namespace {

// The flow with a progress line on standard error, only when that is a
// terminal: scripts and pipes see exactly the command's own output.
Result<void> connectWithProgress(const clientSession& session, std::string_view server, std::ostream& out) {
  std::optional<TerminalProgress> terminal;
  if (isTerminal(STDERR_FILENO)) terminal.emplace(std::cerr);
  return connectTunnel(session, server, out, {.progress = terminal ? static_cast<Progress&>(*terminal) : noProgress()});
}

}  // namespace

Result<void> connectCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto session = loadSession();
  if (!session) return fail(session.error());
  return connectWithProgress(*session, args.size() > 1 ? args[1] : std::string(), out);
}

Result<void> switchCommand(const std::vector<std::string>& args, std::ostream& out) {
  if (auto stopped = disconnectTunnel(); !stopped) return stopped;
  auto session = loadSession();
  if (!session) return fail(session.error());
  return connectWithProgress(*session, args[1], out);
}

}  // namespace pelmar
