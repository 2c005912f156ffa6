#pragma once

// The controller's socket server (`pelmar agent`): a private Unix socket in
// the user's configuration directory, one task per connection, connections
// only from processes of the controller's own user, one request and one
// reply per connection, and one action at a time in the whole process.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "agent/actions.h"
#include "base/env.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// A live controller must accept a probe connection within this time.
inline constexpr auto kAgentProbeTimeout = std::chrono::milliseconds(200);
// Reading the request and writing the reply of one connection, counted from
// the start of its service (the action itself and the wait for the lock are
// not cut short). It equals the bridge's longest deadline.
inline constexpr auto kAgentConnectionDeadline = std::chrono::seconds(100);

inline constexpr std::string_view kAgentReadyLine = "Pelmar controller ready.";
inline constexpr std::string_view kAgentRunAsRoot = "run the Pelmar controller as your desktop user, not root";
inline constexpr std::string_view kAgentPathNotSocket = "agent socket path is not a socket";
inline constexpr std::string_view kAgentAlreadyRunning = "Pelmar controller is already running";
// The program file was replaced while the controller ran (a package upgrade):
// it ends with this error, so that the user service starts the new program.
inline constexpr std::string_view kAgentProgramReplaced =
    "Pelmar was replaced by a new version; this controller stops so that the new one starts";

// The seams of the server: the actions' system, the env (whose clock sets the
// probe and connection deadlines), and where the journal lines go.
struct AgentContext {
  AgentSystem* sys;  // never null
  const Env* env;    // never null
  int journalFd = STDERR_FILENO;
};

// The user ID of the process at the other end of a connected Unix socket, as
// the kernel recorded it when the connection was made (SO_PEERCRED).
Result<std::uint32_t> peerUID(int fd);

// Serves one accepted connection and closes it on every way out. A peer
// whose user ID is not ownerUID (root included), or whose credentials cannot
// be read, is closed without a byte read or written. A request that cannot
// be read or decoded gets "invalid controller request" without the lock.
// Every error reply and every connect, switch or disconnect carried out
// leaves one line in the journal (agentJournalLine).
// Otherwise the request is handled under actionMu, held until the reply has
// been written; the connect flow's success line is discarded.
void serveAgentConnection(UniqueFd conn, std::mutex& actionMu, std::uint32_t ownerUID, const AgentContext& ctx);

// Runs the controller until SIGINT or SIGTERM: refuses root, makes the
// configuration directory private, refuses a path that holds something other
// than a socket or a socket a live controller answers on, replaces a stale
// socket, listens (mode 0600), prints "Pelmar controller ready." to out and
// serves. A signal ends it without an error after the socket file has been
// removed; connections still being served are not waited for. SIGHUP, SIGUSR1
// and SIGUSR2 are ignored. When the program's own file is removed it ends as
// on a signal; when it is replaced, with kAgentProgramReplaced.
Result<void> runAgent(std::ostream& out, const AgentContext& ctx);

}  // namespace pelmar
