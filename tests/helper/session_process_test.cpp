/*
 * Checks how a session directory remembers its OpenVPN process. The record holds the port, the PID
 * and the process start time, and the questions whether a session runs and the order to stop it
 * both go by that record. The start time is needed because PIDs are reused, so a PID alone could
 * name a stranger. The tests use real child processes under several user IDs and therefore need
 * root. The last one covers how a daemon's PID is found once the process that started it has
 * exited.
 */
#include "helper/session_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "child_process.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

class SessionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the record is root's; a second uid)";
  }
  // The port is a filler on which nothing needs to listen. A missing start time is reported with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  SessionProcess recordOf(pid_t pid, int port = 40000) {
    const auto start = processStartTime(pid);
    EXPECT_TRUE(start.has_value());
    return {port, pid, start.value_or(0)};
  }
  TempDir dir;
};

TEST_F(SessionProcessTest, TheRecordIsReadBackOnlyWhenSound) {
  ASSERT_TRUE(recordSessionProcess(dir.path(), {40000, 1234, 5678}));
  const std::string path = dir / "openvpn.process";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), "40000 1234 5678\n");
  auto back = readSessionProcess(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Port, 40000);
  EXPECT_EQ(back->Pid, 1234);
  EXPECT_EQ(back->StartTime, 5678u);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"openvpn.process"});

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  for (const Case& c : {Case{"mode 0644", "40000 1234 5678\n", 0644}, Case{"no newline", "40000 1234 5678", 0600},
                        Case{"two fields", "40000 1234\n", 0600}, Case{"a sign", "40000 -1234 5678\n", 0600},
                        Case{"a word", "40000 pid 5678\n", 0600}, Case{"empty", "", 0600}}) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    writeFile(path, c.content);
    // The mode is set after the write, so the umask has no say in it, and five of the cases differ
    // from a sound record in content alone.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_FALSE(readSessionProcess(dir.path()));
  }
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
  EXPECT_FALSE(readSessionProcess(dir.path()));
}

// Only the recorded process, with its start time and the owner OpenVPN has,
// counts; no program path is looked at, so one renamed over under it still
// counts, and another user's process never does.
TEST_F(SessionProcessTest, OnlyTheRecordedProcessCounts) {
  // A program of our own, so that a copy can be renamed over it, as an upgrade does.
  const std::string program = dir / "openvpn";
  std::filesystem::copy_file("/bin/sleep", program);
  Child child(program);
  waitForExec(child.pid(), program);
  const SessionProcess record = recordOf(child.pid());
  ASSERT_TRUE(recordSessionProcess(dir.path(), record));
  EXPECT_TRUE(sessionProcessRuns(dir.path()));

  std::filesystem::copy_file("/bin/sleep", dir / "openvpn.new");
  std::filesystem::rename(dir / "openvpn.new", program);
  // The rename replaced only the directory entry. The process still runs the old file, which /proc
  // marks by this suffix, so a check by program path would lose it.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe").string(),
            program + " (deleted)");
  EXPECT_TRUE(sessionProcessRuns(dir.path()));

  // The PID is right and the start time is one off, which is how a reused PID would look.
  ASSERT_TRUE(recordSessionProcess(dir.path(), {40000, child.pid(), record.StartTime + 1}));
  EXPECT_FALSE(sessionProcessRuns(dir.path())) << "another start time";
  ASSERT_TRUE(recordSessionProcess(dir.path(), {40000, 0, 0}));
  EXPECT_FALSE(sessionProcessRuns(dir.path())) << "no PID yet";

  // This user ID is neither root's nor nobody's; those two are the owners that count.
  Child other("/bin/sleep", 4343);
  waitForExec(other.pid(), "/usr/bin/sleep");
  ASSERT_TRUE(recordSessionProcess(dir.path(), recordOf(other.pid())));
  EXPECT_FALSE(sessionProcessRuns(dir.path())) << "another user's process";

  Child nobody("/bin/sleep", 65534);
  waitForExec(nobody.pid(), "/usr/bin/sleep");
  ASSERT_TRUE(recordSessionProcess(dir.path(), recordOf(nobody.pid())));
  EXPECT_TRUE(sessionProcessRuns(dir.path())) << "OpenVPN after it dropped to nobody";

  ::kill(nobody.pid(), SIGKILL);
  // The signal takes effect in its own time, hence up to 500 tries of 2 ms, about a second. The
  // dead child still has its PID until it is waited for, so the existence of the PID is not enough
  // to count as running.
  for (int i = 0; i < 500 && sessionProcessRuns(dir.path()); ++i)
    ::usleep(2000);
  EXPECT_FALSE(sessionProcessRuns(dir.path())) << "a zombie";
}

TEST_F(SessionProcessTest, AStopReachesOnlyTheRecordedProcess) {
  Child recorded;
  // Started in the same way as the recorded one, so a stop that went by program name would end it
  // too.
  Child bystander;
  waitForExec(recorded.pid(), "/usr/bin/sleep");
  ASSERT_TRUE(recordSessionProcess(dir.path(), recordOf(recorded.pid())));
  stopSessionProcess(dir.path(), systemClock());
  EXPECT_TRUE(recorded.ended());
  EXPECT_FALSE(bystander.ended());
}

// "openvpn --daemon" returns once it has forked: the daemon it leaves is the
// subreaper's own child.
TEST_F(SessionProcessTest, TheDaemonIsTheSubreapersChild) {
  becomeChildSubreaper();
  EXPECT_EQ(backgroundedChild().error().text(), "OpenVPN did not stay in the background");
  // The shell exits at once and orphans its background job, which the kernel then gives to the
  // nearest subreaper among its ancestors, here the test process, and not to init.
  auto ran = systemProcessRunner().run({.path = "/bin/sh", .args = {"-c", "sleep 1000 >/dev/null 2>&1 &"}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exitStatus, 0);
  auto daemon = backgroundedChild();
  ASSERT_TRUE(daemon) << daemon.error().text();
  // The shell's background child, which goes on to run sleep.
  waitForExec(*daemon, "/usr/bin/sleep");
  ::kill(*daemon, SIGKILL);
  int status = 0;
  // waitpid succeeds only for the caller's own child, so this proves the parentage and also reaps
  // the process.
  EXPECT_EQ(::waitpid(*daemon, &status, 0), *daemon);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
}  // namespace pelmar::testing
