#include "base/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmar {
namespace {

// In a child, so this test process keeps its own settings.
TEST(CoreDumps, SwitchedOffForGood) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit some{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &some);
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (!disableCoreDumps()) ::_exit(2);
    rlimit now{};
    ::getrlimit(RLIMIT_CORE, &now);
    const rlimit raise{4096, 4096};
    const bool raised = ::setrlimit(RLIMIT_CORE, &raise) == 0 && ::geteuid() != 0;  // root may raise it again
    ::_exit(now.rlim_cur == 0 && now.rlim_max == 0 && !raised && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelmar
