#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace pelmar::testing {

// A child that waits to be killed, optionally as another uid, running the
// given program (which the test may then rename a copy over).
class Child {
 public:
  explicit Child(const std::string& program = "/bin/sleep", uid_t uid = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      ::execl(program.c_str(), program.c_str(), "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  // Whether it has ended (reaped here).
  bool ended() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the child has exec'd program (its start time is fixed at fork).
inline void waitForExec(pid_t pid, const std::string& program) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string().starts_with(program))
      return;
    ::usleep(2000);
  }
  FAIL() << "the child never ran " << program;
}

}  // namespace pelmar::testing
