#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace pelmar {

// What to run and how its three standard streams are connected.
struct ProcessCommand {
  std::string path;               // absolute; nothing is looked up in PATH
  std::vector<std::string> args;  // after argv[0], which is always path
  // The child's whole environment, in this order; nullopt inherits this
  // process's environment unchanged.
  std::optional<std::vector<std::string>> env;
  // Standard input: these bytes followed by end of file, or the null device
  // when nullopt. The caller keeps (and zeroes) the bytes.
  std::optional<std::string_view> input;
  // Standard output: captured into ProcessResult::output when true (at most
  // outputCap bytes are kept; the rest is read and dropped so the child never
  // blocks, and outputTooLarge is set), else the null device.
  bool captureOutput = false;
  size_t outputCap = 0;
  // Standard error: this process's own descriptor 2 handed on unchanged when
  // true, else the null device.
  bool inheritStderr = true;
  // Standard error joined to the captured standard output instead (only with
  // captureOutput); inheritStderr is then not looked at.
  bool stderrToOutput = false;
  // Killed with SIGKILL (and reaped) when it has not exited in time. A child
  // with a time-out runs in a process group of its own, and the whole group
  // is killed.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessResult {
  int exitStatus = -1;    // the exit status, or -1 when killed by a signal
  int termSignal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;  // the time-out expired and the child was killed
  bool outputTooLarge = false;
  Secret output;  // captured standard output (may hold a secret)
};

// Runs one child to completion: descriptors above 2 are never inherited
// (closed in the child before exec), the child is always reaped, and a
// failure to start ("fork/exec <path>: <reason>") is an error. A child that
// runs and exits non-zero is not an error: the result says how it ended.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessResult> run(const ProcessCommand& command) = 0;
};

// The real runner (fork, exec, poll on the pipes, waitpid).
ProcessRunner& systemProcessRunner();

// A process that is not this one's child, held by a descriptor for the
// process itself rather than by its PID: once it has ended, a signal fails
// (ESRCH) instead of reaching whatever process takes over the number.
class ProcessHandle {
 public:
  // A handle on the process that has this PID now; nullopt when none has.
  static std::optional<ProcessHandle> open(pid_t pid);
  pid_t pid() const { return pid_; }
  // Sends sig to the held process; false when it has already ended.
  bool signal(int sig) const;
  // Whether it has ended (a zombie no one has reaped yet counts).
  bool exited() const;

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;
};

// "exit status N" or "signal: NAME" (for example "signal: killed"), the
// cause text used when a child fails.
std::string describeExit(const ProcessResult& r);

}  // namespace pelmar
