#include "helper/openvpn_start.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rootcheck/recording_runner.h"
#include "support/fake_clock.h"
#include "support/management_server.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(OpenVPNCommandLine, IsFixedWordForWord) {
  const ProcessCommand command = openVPNProcessSpec("/run/pelmar/session-abc", 40123);
  EXPECT_EQ(command.path, "/usr/sbin/openvpn");
  EXPECT_THAT(command.args,
              ElementsAre("--config", "/run/pelmar/session-abc/profile.ovpn", "--auth-user-pass",
                          "/run/pelmar/session-abc/auth.txt", "--management", "127.0.0.1", "40123",
                          "/run/pelmar/session-abc/control.txt", "--connect-retry-max", "1", "--user", "nobody",
                          "--group", "nogroup", "--daemon", "--log", "/run/pelmar/session-abc/openvpn.log"));
  EXPECT_EQ(command.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/empty"}));
  EXPECT_FALSE(command.input.has_value());  // the null device
  EXPECT_FALSE(command.captureOutput);      // the null device
  EXPECT_TRUE(command.inheritStderr);       // the helper's own standard error
}

TEST(StartOpenVPN, WrapsAStartOrExitFailure) {
  RecordingRunner runner;
  EXPECT_TRUE(startOpenVPN("/run/pelmar/session-abc", 40123, runner));
  runner.answer = [](const ProcessCommand&) { return exited(1); };
  auto failed = startOpenVPN("/run/pelmar/session-abc", 40123, runner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "privileged VPN start failed: exit status 1");
  runner.answer = [](const ProcessCommand&) -> Result<ProcessResult> {
    return fail(Error("fork/exec /usr/sbin/openvpn: No such file or directory"));
  };
  failed = startOpenVPN("/run/pelmar/session-abc", 40123, runner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "privileged VPN start failed: fork/exec /usr/sbin/openvpn: No such file or directory");
}

// A session directory with the three runtime files and OpenVPN's log.
class Wait : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"profile.ovpn", "auth.txt", "control.txt", "openvpn.log"}) {
      writeFile(dir / name, "x", 0600);
    }
  }
  std::string wait(const ManagementServer& server) {
    auto r =
        waitVPNReadyAndDiscardSecrets(TunnelState("", server.port(), Secret(server.password())), dir.path(), clock);
    return r ? "ok" : r.error().text();
  }
  TempDir dir;
  FakeClock clock;
};

std::string stateReply(const std::vector<std::string>& words) {
  std::string out = "ENTER PASSWORD:SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5\r\n";
  for (const std::string& w : words)
    out += "1797299258," + w + ",SUCCESS,10.8.0.2,127.0.0.1,1194,,\r\n";
  return out + "END\r\n";
}

TEST_F(Wait, ConnectedAtOnceRemovesTheCredentials) {
  ManagementServer server;
  EXPECT_EQ(wait(server), "ok");
  EXPECT_THAT(clock.sleeps(), IsEmpty());  // the first query goes out at once
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"openvpn.log"});
  EXPECT_THAT(server.commands(), ElementsAre("state on", "state"));
}

// The words after the first come as notifications on the same connection:
// nothing is asked again and nothing pauses.
TEST_F(Wait, FollowsTheStateNotificationsOfOneConnection) {
  ManagementServer server(ManagementOptions{.stateWords = {"WAIT", "AUTH", "GET_CONFIG", "ASSIGN_IP", "CONNECTED"}});
  EXPECT_EQ(wait(server), "ok");
  EXPECT_THAT(clock.sleeps(), IsEmpty());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_THAT(server.commands(), ElementsAre("state on", "state"));
  EXPECT_EQ(clock.deadlines().front(), std::chrono::seconds(25));
}

TEST_F(Wait, TheNewestDecidingLineWins) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"CONNECTED", "EXITING"}, "VPN disconnected before it became ready"},
           {{"CONNECTED", "DISCONNECTED"}, "VPN disconnected before it became ready"},
           {{"EXITING", "CONNECTED"}, "ok"},
           {{"EXITING", "RECONNECTING"}, "VPN disconnected before it became ready"},
           {{"CONNECTED", "connected"}, "ok"},
       }) {
    SCOPED_TRACE(c.words.back());
    SetUp();
    ManagementServer server(ManagementOptions{.reply = stateReply(c.words)});
    EXPECT_EQ(wait(server), c.want);
    // Every command gets the whole reply here, so the first decides. No signal on EXITING: one would have
    // been answered before the wait returned.
    const auto commands = server.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "state on");
    EXPECT_THAT(commands, Not(Contains("signal SIGTERM")));
  }
}

TEST_F(Wait, NoDecisionIn25SecondsStopsOpenVPNOnce) {
  ManagementServer server(ManagementOptions{.stateWords = {"WAIT"}});
  EXPECT_EQ(wait(server), "VPN did not become ready before the helper timed out");
  EXPECT_EQ(clock.deadlines().front(), std::chrono::seconds(25));
  EXPECT_THAT(server.commands(), ElementsAre("state on", "state", "signal SIGTERM"));
}

TEST_F(Wait, AnInterfaceThatNeverAnswersTimesOut) {
  const int port = refusedLoopbackPort();
  FakeClock passed{FakeClock::Deadlines::Passed};
  auto r = waitVPNReadyAndDiscardSecrets(TunnelState("", port, Secret(std::string(43, 'p'))), dir.path(), passed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN did not become ready before the helper timed out");
  EXPECT_EQ(passed.deadlines().front(), std::chrono::seconds(25));
}

// The start's OpenVPN exited (a refused sign-in: its interface answered WAIT
// or AUTH, then refused connections): the wait ends at the first try after
// it is gone, without a stop signal and without waiting out its bound.
TEST_F(Wait, AnExitedOpenVPNEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    bool listening;
    int runningAnswers;  // how many checks still find OpenVPN running
  };
  // The real clock: the checks come every 250 ms while the interface, after
  // WAIT and AUTH, says nothing more.
  for (const Case& c : std::initializer_list<Case>{
           {"gone after two checks", true, 2},
           {"gone before the first answer", false, 0},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    ManagementServer server(ManagementOptions{.stateWords = {"WAIT", "AUTH"}});
    const int port = c.listening ? server.port() : refusedLoopbackPort();
    int checks = 0;
    auto r = waitVPNReadyAndDiscardSecrets(TunnelState("", port, Secret(server.password())), dir.path(), systemClock(),
                                           [&]() -> Result<void> {
                                             if (checks++ < c.runningAnswers) return {};
                                             return fail("VPN disconnected before it became ready");
                                           });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "VPN disconnected before it became ready");
    EXPECT_EQ(checks, c.runningAnswers + 1);
    const auto commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "signal SIGTERM"), 0);
    if (c.listening) {
      EXPECT_THAT(commands, ElementsAre("state on", "state"));
    }
  }
  // While it runs, the check changes nothing.
  SetUp();
  clock.clearSleeps();
  ManagementServer server(ManagementOptions{.stateWords = {"WAIT", "CONNECTED"}});
  auto r = waitVPNReadyAndDiscardSecrets(TunnelState("", server.port(), Secret(server.password())), dir.path(), clock,
                                         []() -> Result<void> { return {}; });
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(Wait, AFailedRemovalStopsOpenVPN) {
  ::unlink((dir / "auth.txt").c_str());
  ManagementServer server;
  EXPECT_EQ(wait(server),
            "cannot discard VPN runtime credentials: remove " + dir / "auth.txt" + ": No such file or directory");
  EXPECT_THAT(server.commands(), ElementsAre("state on", "state", "signal SIGTERM"));
  // profile.ovpn went first; control.txt was not tried.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"control.txt", "openvpn.log"}));
}

}  // namespace
}  // namespace pelmar::testing
