#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace pelmar::testing {

// The user the controller runs as in these tests: this process's own, or,
// under root (which the controller refuses), nobody.
uid_t agentUser();

// Makes the directory tree belong to agentUser(), as the controller's own
// files would.
void giveToAgentUser(const std::string& path);

// The built `pelmar agent` running in the background with
// XDG_CONFIG_HOME=home, standard input /dev/null, as agentUser(). Killed
// and reaped when it goes away.
class RunningAgent {
 public:
  explicit RunningAgent(const std::string& home);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  // Waits (at most 10 s) for the first line on standard output.
  std::string firstLine();
  // Sends the signal and waits for the exit; the exit status, or 128 + signal.
  int stop(int sig);
  // What the controller wrote after firstLine(), complete once stopped.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void collect(int timeoutMs);
  pid_t pid_ = -1;
  UniqueFd outFd_, errFd_;
  std::string out_, err_;
  bool stopping_ = false;
};

// Connects to the socket with the effective user ID switched to uid for the
// connect, which is when the kernel records the peer's credentials.
UniqueFd dialAs(const std::string& path, uid_t uid);

// Writes one framed body and returns every byte received until the
// controller closes (at most 10 s).
std::string exchange(int fd, std::string_view body);
std::string receiveAll(int fd);

// The framing of one body.
std::string frame(std::string_view body);

}  // namespace pelmar::testing
