#include "helper/lost_tunnels.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "child_process.h"
#include "helper/session_process.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

class LostTunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the records are root's)";
  }
  // A session directory of `owner` (none: no owner record) whose OpenVPN is
  // `process` at `port`, with control.txt while its start is unfinished.
  std::string session(const std::string& name, std::optional<SessionOwner> owner, pid_t process, int port,
                      bool unfinished = false) {
    const std::string d = dir / name;
    EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
    if (owner) {
      EXPECT_TRUE(recordSessionOwner(d, *owner));
    }
    EXPECT_TRUE(recordSessionProcess(d, {port, process, processStartTime(process).value_or(1)}));
    writeFile(d + "/openvpn.log", "log\n");
    if (unfinished) writeFile(d + "/control.txt", "password\n");
    return d;
  }
  TempDir dir;
};

// One user's tunnels, beside another user's and the one its record names:
// only its own that are up and unrecorded are stopped and reported; an
// unfinished start of its own is stopped and removed, unreported.
TEST_F(LostTunnelsTest, StopsOnlyTheCallersUnrecordedTunnels) {
  Child lost, recorded, neighbours, unfinished, unowned;
  for (Child* c : {&lost, &recorded, &neighbours, &unfinished, &unowned})
    waitForExec(c->pid(), "/usr/bin/sleep");
  Child gone;
  waitForExec(gone.pid(), "/usr/bin/sleep");
  const SessionOwner lostOwner{1000, "vpn-one", "alice", 7};
  session("session-a", lostOwner, lost.pid(), 40001);
  session("session-b", SessionOwner{1000, "vpn-two"}, recorded.pid(), 40002);
  session("session-c", SessionOwner{2000, "vpn-one"}, neighbours.pid(), 40003);
  session("session-d", SessionOwner{1000, "vpn-three"}, unfinished.pid(), 40004, true);
  session("session-e", std::nullopt, unowned.pid(), 40005);
  session("session-f", SessionOwner{1000, "vpn-four"}, gone.pid(), 40006);
  ::kill(gone.pid(), SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(gone.pid(), &status, 0), gone.pid());

  EXPECT_EQ(stopLostTunnels(dir.path(), 1000, 40002, systemClock()), std::vector<SessionOwner>{lostOwner});
  EXPECT_TRUE(lost.ended());
  EXPECT_TRUE(unfinished.ended());
  EXPECT_FALSE(recorded.ended());
  EXPECT_FALSE(neighbours.ended());
  EXPECT_FALSE(unowned.ended());
  // The stopped tunnel keeps its log; the unfinished start is gone.
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"session-a", "session-b", "session-c", "session-e", "session-f"}));
  // Asked again, nothing more runs that is lost.
  EXPECT_EQ(stopLostTunnels(dir.path(), 1000, 40002, systemClock()), std::vector<SessionOwner>{});
  EXPECT_FALSE(recorded.ended());
}

TEST_F(LostTunnelsTest, TheOwnerIsReadBackOnlyWhenSound) {
  ASSERT_TRUE(recordSessionOwner(dir.path(), {4242, "vpn-one", "alice", 7}));
  const std::string path = dir / "openvpn.owner";
  EXPECT_EQ(readFile(path), "4242 vpn-one alice 7\n");
  EXPECT_EQ(readSessionOwner(dir.path()), (SessionOwner{4242, "vpn-one", "alice", 7}));
  // A record of an earlier version (a tunnel it started, running through an
  // upgrade) names no user or device.
  writeFile(path, "4242 vpn-one\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(readSessionOwner(dir.path()), (SessionOwner{4242, "vpn-one", "", 0}));
  for (const char* text : {"x vpn-one\n", "4242 VPN-one\n", "4242\n", "4242 vpn-one", "-1 vpn-one\n", " vpn-one\n",
                           "4242 vpn-one alice\n", "4242 vpn-one Alice 7\n", "4242 vpn-one alice 0\n",
                           "4242 vpn-one alice x7\n", "4242 vpn-one alice 7 8\n", "4242 vpn-one  alice 7\n"}) {
    SCOPED_TRACE(text);
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_FALSE(readSessionOwner(dir.path()).has_value());
  }
  writeFile(path, "4242 vpn-one\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(readSessionOwner(dir.path()).has_value());
}

TEST(JournalTunnelName, NamesTheUserAndDeviceWhereTheRecordHasThem) {
  EXPECT_EQ(journalTunnelName({4242, "vpn-one", "alice", 7}), "vpn-one for alice (device-7, uid 4242)");
  EXPECT_EQ(journalTunnelName({4242, "vpn-one", "", 0}), "vpn-one for uid 4242");
}

}  // namespace
}  // namespace pelmar::testing
