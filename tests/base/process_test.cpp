#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace pelmar {
namespace {

using ::testing::HasSubstr;

ProcessCommand shell(std::string script) {
  ProcessCommand s;
  s.path = "/bin/sh";
  s.args = {"-c", std::move(script)};
  s.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  s.captureOutput = true;
  s.outputCap = 4096;
  return s;
}

TEST(ProcessRunner, PassesArgumentsExactEnvironmentAndInput) {
  ProcessCommand s = shell("printf '%s|' \"$0\" \"$1\"; env | sort | tr '\\n' ' '; cat");
  s.args.push_back("word with space");
  s.env = std::vector<std::string>{"B=2", "A=1"};
  const std::string input = "from stdin";
  s.input = input;
  auto r = systemProcessRunner().run(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitStatus, 0);
  // sh adds PWD to its own environment listing; nothing else may appear.
  EXPECT_THAT(r->output.str(), HasSubstr("word with space|"));
  EXPECT_THAT(r->output.str(), HasSubstr("A=1 B=2 "));
  EXPECT_THAT(r->output.str(), ::testing::Not(HasSubstr("HOME=")));
  EXPECT_THAT(r->output.str(), ::testing::EndsWith("from stdin"));
}

TEST(ProcessRunner, ReportsExitStatusSignalAndStartFailure) {
  auto exited = systemProcessRunner().run(shell("exit 3"));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exitStatus, 3);
  EXPECT_EQ(describeExit(*exited), "exit status 3");

  auto killed = systemProcessRunner().run(shell("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->termSignal, SIGTERM);
  EXPECT_EQ(describeExit(*killed), "signal: terminated");

  ProcessCommand missing;
  missing.path = "/nonexistent/program";
  auto r = systemProcessRunner().run(missing);
  ASSERT_TRUE(r);  // exec failure in the child shows as status 127
  EXPECT_EQ(r->exitStatus, 127);

  ProcessCommand relative;
  relative.path = "sh";
  auto rel = systemProcessRunner().run(relative);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "fork/exec sh: Invalid argument");
}

TEST(ProcessRunner, CapsOutputAndDrainsTheRest) {
  ProcessCommand s = shell("head -c 100000 /dev/zero; exit 0");
  s.outputCap = 10;
  auto r = systemProcessRunner().run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus, 0);
  EXPECT_TRUE(r->outputTooLarge);
  EXPECT_EQ(r->output.str().size(), 10u);
}

TEST(ProcessRunner, KillsOnTimeOutEvenWhenOutputStaysOpen) {
  // The shell's own child keeps the output pipe open too; the group kill ends it.
  ProcessCommand s = shell("sleep 30; true");
  s.inheritStderr = false;
  s.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = systemProcessRunner().run(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->termSignal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The helper ignores SIGTSTP, SIGTTIN, SIGTTOU and SIGPIPE and catches the
// stop signals; OpenVPN, started from it, must see none of that.
TEST(ProcessRunner, ChildStartsWithDefaultSignalDispositions) {
  struct sigaction ignore {
  }, saved[5]{};
  ignore.sa_handler = SIG_IGN;
  const int ignored[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGHUP};
  for (int i = 0; i < 5; ++i)
    ::sigaction(ignored[i], &ignore, &saved[i]);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);

  ProcessCommand s;
  s.path = "/bin/grep";
  s.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  s.captureOutput = true;
  s.outputCap = 4096;
  auto r = systemProcessRunner().run(s);

  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (int i = 0; i < 5; ++i)
    ::sigaction(ignored[i], &saved[i], nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output.str(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessRunner, ChildSeesOnlyDescriptorsZeroToTwo) {
  // A descriptor without close-on-exec must still not reach the child.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  ProcessCommand s;
  s.path = "/bin/ls";
  s.args = {"/proc/self/fd"};
  s.captureOutput = true;
  s.outputCap = 4096;
  auto r = systemProcessRunner().run(s);
  ASSERT_TRUE(r);
  // ls itself opens one descriptor for the listing.
  EXPECT_EQ(r->output.str(), "0\n1\n2\n3\n");
}

TEST(ProcessRunner, NullStreamsWhenNotCaptured) {
  ProcessCommand s = shell("for n in 0 1 2; do test \"$(readlink /proc/$$/fd/$n)\" = /dev/null || exit 1; done");
  s.captureOutput = false;
  s.inheritStderr = false;
  auto r = systemProcessRunner().run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus, 0);
}

TEST(ProcessRunner, JoinsStandardErrorToTheCapturedOutput) {
  ProcessCommand s = shell("echo out; echo err >&2; echo out2");
  s.stderrToOutput = true;
  auto r = systemProcessRunner().run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.str(), "out\nerr\nout2\n");
}

// A child that waits for a signal. With wantPid set (root only), it is created
// with that PID: the kernel lets a privileged caller pick a free number.
pid_t pausedChild(pid_t wantPid = 0) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (wantPid != 0) {
    args.set_tid = reinterpret_cast<uintptr_t>(&wantPid);
    args.set_tid_size = 1;
  }
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    for (;;)
      ::pause();
  }
  return static_cast<pid_t>(pid);
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
}

TEST(ProcessHandle, NeverSignalsAProcessThatReusedThePid) {
  const pid_t first = pausedChild();
  ASSERT_GT(first, 0);
  auto held = ProcessHandle::open(first);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->exited());

  // It ends: a zombie counts as ended, and once reaped its number is free.
  ::kill(first, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(held->exited());
  ASSERT_TRUE(reaped(first));
  EXPECT_FALSE(held->signal(SIGKILL));
  EXPECT_EQ(errno, ESRCH);

  if (::geteuid() != 0) GTEST_SKIP() << "taking over a PID on purpose needs root";
  const pid_t second = pausedChild(first);
  ASSERT_EQ(second, first) << std::strerror(errno);
  // The handle still names the ended process, not the one with its number.
  EXPECT_FALSE(held->signal(SIGKILL));
  EXPECT_TRUE(held->exited());
  int status = 0;
  EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0);  // still running
  ::kill(second, SIGKILL);
  EXPECT_TRUE(reaped(second));
}

}  // namespace
}  // namespace pelmar
