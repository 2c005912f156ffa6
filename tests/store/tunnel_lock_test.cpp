// The per-user tunnel lock: one holder at a time (also within one process, as
// the controller's threads need), a bounded wait with its error, and a lock
// that dies with its holder.
#include "store/tunnel_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar {
namespace {

using testing::TempDir;

// Time moves only when slept on; a hook may act at a given sleep.
class StepClock final : public Clock {
 public:
  WallTime now() const override { return WallTime(slept); }
  void sleep(std::chrono::milliseconds d) override {
    slept += d;
    if (++sleeps == hookAt && hook) hook();
  }
  Deadline deadlineAfter(std::chrono::milliseconds d) const override { return std::chrono::steady_clock::now() + d; }
  std::chrono::milliseconds slept{0};
  int sleeps = 0;
  int hookAt = 0;
  std::function<void()> hook;
};

class TunnelLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir((tmp / "pelmar").c_str(), 0700), 0); }
  TempDir tmp;
  StepClock clock;
  const Env env = testing::testEnv(clock, tmp.path());
};

TEST_F(TunnelLockTest, SecondHolderWaitsTwoMinutesThenGivesUp) {
  auto first = lockTunnel(env);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(clock.sleeps, 0);

  auto second = lockTunnel(env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another connect, switch or disconnect did not finish within two minutes");
  EXPECT_EQ(clock.slept, std::chrono::minutes(2));

  first->release();
  auto third = lockTunnel(env);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->held());
}

TEST_F(TunnelLockTest, WaiterGetsTheLockOnceTheHolderLetsGo) {
  auto first = lockTunnel(env);
  ASSERT_TRUE(first);
  clock.hookAt = 7;
  clock.hook = [&] { first->release(); };
  auto second = lockTunnel(env);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->held());
  EXPECT_EQ(clock.sleeps, 7);
}

TEST_F(TunnelLockTest, KilledHolderLeavesTheLockFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = lockTunnel(env);
    (void)!::write(ready[1], held ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(got, 'y');
  EXPECT_FALSE(lockTunnel(env));  // the child holds it
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  clock.sleeps = 0;
  auto after = lockTunnel(env);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(TunnelLockTest, NoConfigurationDirectoryLocksNothing) {
  const Env elsewhere = testing::testEnv(clock, tmp / "missing");
  auto lock = lockTunnel(elsewhere);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_FALSE(lock->held());
}

TEST_F(TunnelLockTest, AFailedLockSaysWhatWasLocked) {
  // The configuration directory is a plain file: the lock cannot be taken.
  ASSERT_EQ(::rmdir((tmp / "pelmar").c_str()), 0);
  testing::writeFile(tmp / "pelmar", "");
  auto lock = lockTunnel(env);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), "cannot take the VPN tunnel lock: open " + (tmp / "pelmar") + ": Not a directory");
  EXPECT_TRUE(lock.error().hasErrno(ENOTDIR));
}

}  // namespace
}  // namespace pelmar
