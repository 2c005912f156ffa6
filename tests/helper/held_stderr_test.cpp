#include "helper/held_stderr.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "base/clock.h"
#include "base/fd_io.h"

namespace pelmar::testing {
namespace {

// Runs `body` in a child whose standard error is the write end of a new pipe,
// first filled to the brim when `full`. What the child reports on its
// standard output, then what the pipe held (read once the child has ended).
struct HeldRun {
  std::string report;
  std::string caller;
};

HeldRun runHeld(bool full, void (*body)()) {
  int err[2], out[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  if (full) {
    ::fcntl(err[1], F_SETFL, O_NONBLOCK);
    while (::write(err[1], std::string(4096, 'x').data(), 4096) > 0) {
    }
    ::fcntl(err[1], F_SETFL, 0);
  }
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    body();
    std::cout.flush();
    ::_exit(0);
  }
  ::close(err[1]);
  ::close(out[1]);
  HeldRun run;
  auto report = readUpTo(out[0], 4096, "report");
  int status = 0;
  ::waitpid(child, &status, 0);
  auto caller = readUpTo(err[0], 1 << 20, "caller");
  ::close(out[0]);
  ::close(err[0]);
  run.report = report ? *report : report.error().text();
  run.caller = caller ? *caller : caller.error().text();
  return run;
}

// The helper's lines, and what a child it starts writes to descriptor 2,
// reach the caller in order only when delivered; nothing written afterwards
// does.
TEST(HeldStandardError, DeliversWhatWasWrittenMeanwhileAndNothingLater) {
  const HeldRun run = runHeld(false, [] {
    auto held = HeldStandardError::hold();
    if (!held) {
      std::cout << held.error().text();
      return;
    }
    std::cerr << "one\n";
    (void)!::system("echo two >&2");
    auto delivered = held->deliver(systemClock());
    std::cout << (delivered ? std::string("delivered") : delivered.error().text());
    std::cerr << "after\n";
  });
  EXPECT_EQ(run.report, "delivered");
  EXPECT_EQ(run.caller, "one\ntwo\n");
}

// A caller whose standard error is full and never read: the delivery gives
// up at its deadline instead of waiting on the caller. (The writer it leaves
// behind is killed; what it may still put in the pipe as the caller reads
// afterwards holds nothing.)
TEST(HeldStandardError, AFullCallerPipeIsGivenUpOnAtTheDeadline) {
  const HeldRun run = runHeld(true, [] {
    auto held = HeldStandardError::hold();
    if (!held) return;
    std::cerr << "a warning\n";
    auto delivered = held->deliver(systemClock());
    std::cout << (delivered ? std::string("delivered") : delivered.error().text());
  });
  EXPECT_EQ(run.report, "write standard error: Connection timed out");
}

}  // namespace
}  // namespace pelmar::testing
