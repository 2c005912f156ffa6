#include "tunnel/tunnel_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/management_server.h"
#include "tunnel/management.h"
#include "tunnel_fixture.h"

namespace pelmar {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using testing::ManagementOptions;
using testing::ManagementServer;
using ::testing::Optional;
using testing::TunnelFixture;

TEST(OpenVPNStateWord, SecondFieldOfAThreeFieldLine) {
  struct Case {
    const char* line;
    std::optional<std::string_view> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1700000000,CONNECTED,SUCCESS,10.8.0.2,,", "CONNECTED"},
           {"1,WAIT,,", "WAIT"},
           {"1,,,", ""},
           {"1, CONNECTED ,x", " CONNECTED "},
           {"1,CONNECTED", std::nullopt},
           {"END", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(openVPNStateWord(c.line), c.want);
  }
}

TEST(PhaseFromStateReport, NewestKnownWordDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<TunnelPhase> want;
  };
  const char* greeting = "ENTER PASSWORD:SUCCESS: password is correct";
  for (const Case& c : std::initializer_list<Case>{
           {"connected", {greeting, "1,CONNECTED,SUCCESS,10.8.0.2,,", "END"}, TunnelPhase::kConnected},
           {"newest decides", {"1,CONNECTING,,", "2,CONNECTED,SUCCESS,,", "END"}, TunnelPhase::kConnected},
           {"newest decides backwards", {"1,CONNECTED,,", "2,RECONNECTING,,", "END"}, TunnelPhase::kConnecting},
           {"EXITING", {"1,EXITING,,"}, TunnelPhase::kDisconnected},
           {"DISCONNECTED", {"1,DISCONNECTED,,"}, TunnelPhase::kDisconnected},
           {"RESOLVE", {"1,RESOLVE,,"}, TunnelPhase::kConnecting},
           {"TCP_CONNECT", {"1,TCP_CONNECT,,"}, TunnelPhase::kConnecting},
           {"WAIT", {"1,WAIT,,,,,,"}, TunnelPhase::kConnecting},
           {"AUTH", {"1,AUTH,,"}, TunnelPhase::kConnecting},
           {"GET_CONFIG", {"1,GET_CONFIG,,"}, TunnelPhase::kConnecting},
           {"ASSIGN_IP", {"1,ASSIGN_IP,,"}, TunnelPhase::kConnecting},
           {"ADD_ROUTES", {"1,ADD_ROUTES,,"}, TunnelPhase::kConnecting},
           {"two fields skipped", {"1,WAIT,,", "2,CONNECTED"}, TunnelPhase::kConnecting},
           {"unknown word skipped", {"1,AUTH,,", "2,SOMETHING,,"}, TunnelPhase::kConnecting},
           {"lower case not known", {"1,connected,,"}, std::nullopt},
           {"exact match only", {"1, CONNECTED,,", "1,CONNECTED ,,"}, std::nullopt},
           {"only END", {"END"}, std::nullopt},
           {"nothing", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(phaseFromStateReport(c.lines), c.want);
  }
}

TEST(CurrentTunnel, NoRecordIsDisconnected) {
  TunnelFixture fx;
  const TunnelStatus s = currentTunnel(fx.env());
  EXPECT_EQ(s.Phase, TunnelPhase::kDisconnected);
  EXPECT_EQ(s.ServerID, "");
  EXPECT_FALSE(s.Err);
}

TEST(CurrentTunnel, DamagedRecordIsUnavailable) {
  TunnelFixture fx;
  fx.saveRecord("alpha", 1023, std::string(43, 'p'));
  const TunnelStatus s = currentTunnel(fx.env());
  EXPECT_EQ(s.Phase, TunnelPhase::kUnavailable);
  EXPECT_EQ(s.ServerID, "");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->text(), "invalid local tunnel state");
}

TEST(CurrentTunnel, FollowsOpenVPNAcrossPolls) {
  TunnelFixture fx;
  ManagementOptions o;
  o.stateWords = {"WAIT", "AUTH", "CONNECTED", "EXITING"};
  ManagementServer server(o);
  fx.saveRecord("alpha", server.port(), server.password());
  for (const TunnelPhase want :
       {TunnelPhase::kConnecting, TunnelPhase::kConnecting, TunnelPhase::kConnected, TunnelPhase::kDisconnected}) {
    const TunnelStatus s = currentTunnel(fx.env());
    EXPECT_EQ(s.Phase, want);
    // Only the word EXITING says that OpenVPN was told to go.
    EXPECT_EQ(s.Exiting, want == TunnelPhase::kDisconnected);
    EXPECT_EQ(s.ServerID, "alpha");
    EXPECT_FALSE(s.Err) << s.Err->text();
  }
  EXPECT_TRUE(testing::exists(fx.recordPath()));
}

TEST(CurrentTunnel, UnknownStateIsUnavailable) {
  TunnelFixture fx;
  ManagementOptions o;
  o.reply = "END\r\n";
  ManagementServer server(o);
  fx.saveRecord("beta-1", server.port(), server.password());
  TunnelStatus s = currentTunnel(fx.env());
  EXPECT_EQ(s.Phase, TunnelPhase::kUnavailable);
  EXPECT_EQ(s.ServerID, "beta-1");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->text(), "VPN did not report a known state");
}

// OpenVPN closes its port when it exits: a refused connect means the recorded
// tunnel is not running. The record stays until a stop or a connect.
TEST(CurrentTunnel, RefusedPortIsDisconnected) {
  TunnelFixture fx;
  fx.saveRecord("beta-1", testing::refusedLoopbackPort(), std::string(43, 'p'));
  const TunnelStatus s = currentTunnel(fx.env());
  EXPECT_EQ(s.Phase, TunnelPhase::kDisconnected);
  EXPECT_EQ(s.ServerID, "beta-1");
  EXPECT_FALSE(s.Err) << s.Err->text();
  EXPECT_TRUE(testing::exists(fx.recordPath()));
}

// Any other failure leaves the state unknown.
TEST(CurrentTunnel, RefusedPasswordIsUnavailable) {
  TunnelFixture fx;
  ManagementOptions wrong;
  wrong.reply = "ERROR: bad password\r\n";
  ManagementServer refusing(wrong);
  fx.saveRecord("beta-1", refusing.port(), refusing.password());
  TunnelStatus s = currentTunnel(fx.env());
  EXPECT_EQ(s.Phase, TunnelPhase::kUnavailable);
  EXPECT_EQ(s.ServerID, "beta-1");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->text(), "VPN control authentication failed");
}

// The pauses of a stop, recorded instead of slept. With a fake server each
// pause lasts until the fake has accepted every probe so far, as the real
// 250 ms pause would allow: probes fired back to back would overflow the
// one-slot listen queue, and a dropped SYN times out, which counts as a
// stopped tunnel.
void pauseUntilAccepted(FakeClock& clock, const ManagementServer& server) {
  clock.onSleep([&clock, &server] { server.waitForConnections(static_cast<int>(1 + clock.sleeps().size())); });
}

// The same, with the look at the log after the 20th pause: one connection more
// before each later pause.
void pauseUntilLogAndProbesAccepted(FakeClock& clock, const ManagementServer& server) {
  clock.onSleep([&clock, &server] {
    const int n = static_cast<int>(1 + clock.sleeps().size());
    server.waitForConnections(n > 21 ? n + 1 : n);
  });
}

TEST(DisconnectTunnel, NoRecordSucceedsAtOnce) {
  TunnelFixture fx;
  FakeClock clock;
  EXPECT_TRUE(disconnectTunnel(fx.env(clock)));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(clock.deadlines().empty());
  EXPECT_FALSE(testing::exists(fx.configDir()));
}

TEST(DisconnectTunnel, DamagedRecordIsKept) {
  TunnelFixture fx;
  fx.writeRecord(R"({"server_id":"alpha","port":40000,"secret":"short"})");
  auto r = disconnectTunnel(fx.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid local tunnel state");
  EXPECT_EQ(testing::readFile(fx.recordPath()), R"({"server_id":"alpha","port":40000,"secret":"short"})");
}

// Nothing listens on the record's port (a reboot, or OpenVPN ended by
// itself): the tunnel has stopped, so the stale record goes.
TEST(DisconnectTunnel, RefusedPortCountsAsStoppedAndRemovesRecord) {
  TunnelFixture fx;
  fx.saveRecord("alpha", testing::refusedLoopbackPort(), std::string(43, 'p'));
  FakeClock clock;
  auto r = disconnectTunnel(fx.env(clock));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_FALSE(testing::exists(fx.recordPath()));
  EXPECT_EQ(currentTunnel(fx.env()).Phase, TunnelPhase::kDisconnected);
}

TEST(DisconnectTunnel, FailedExchangeKeepsRecord) {
  TunnelFixture fx;
  ManagementOptions o;
  o.reply = "ERROR: bad password\r\n";
  ManagementServer server(o);
  fx.saveRecord("alpha", server.port(), server.password());
  auto r = disconnectTunnel(fx.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot confirm VPN disconnect: VPN control authentication failed");
  EXPECT_TRUE(testing::exists(fx.recordPath()));
}

TEST(DisconnectTunnel, NormalStopRemovesRecord) {
  TunnelFixture fx;
  ManagementServer server;
  fx.saveRecord("alpha", server.port(), server.password());
  auto r = disconnectTunnel(fx.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(testing::exists(fx.recordPath()));
  EXPECT_THAT(server.commands(), ElementsAre("signal SIGTERM"));
  EXPECT_EQ(currentTunnel(fx.env()).Phase, TunnelPhase::kDisconnected);
}

TEST(DisconnectTunnel, PortThatKeepsAcceptingKeepsRecord) {
  TunnelFixture fx;
  ManagementOptions o;
  o.keepPortAfterSigterm = true;
  ManagementServer server(o);
  fx.saveRecord("alpha", server.port(), server.password());
  FakeClock clock;
  pauseUntilAccepted(clock, server);
  auto r = disconnectTunnel(fx.env(clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN did not stop within five seconds");
  EXPECT_TRUE(testing::exists(fx.recordPath()));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(250)));
  // The exchange, 20 probes, and one look at the log: no exit notification,
  // so not an OpenVPN on its way out.
  EXPECT_TRUE(server.waitForConnections(22));
  EXPECT_EQ(server.connections(), 22);
  EXPECT_THAT(server.commands(), ElementsAre("signal SIGTERM", "log all"));
  // The stop's bound is made of these waits: one exchange (1 s to connect,
  // 3 s for the rest), then 20 probes of 150 ms with a pause after each. Its
  // real-time run is sign-out's test through the binary.
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(3)};
  waits.insert(waits.end(), 20, std::chrono::milliseconds(150));
  waits.insert(waits.end(), {std::chrono::seconds(1), std::chrono::seconds(3)});
  EXPECT_EQ(clock.deadlines(), waits);
  // The stop was accepted all the same: nobody may take the end of this
  // OpenVPN for a drop.
  auto record = loadTunnelState(fx.env());
  ASSERT_TRUE(record);
  EXPECT_TRUE(stopWasAccepted(fx.env(), *record));
}

// A server that pushes "explicit-exit-notify N" keeps the client's OpenVPN
// alive for about N seconds after the signal, still saying CONNECTED; its log
// tells that it is sending the notification. The stop waits for it, and then
// succeeds.
TEST(DisconnectTunnel, WaitsForAnOpenVPNSendingItsExitNotification) {
  struct Case {
    const char* name;
    int exitNotifyFor;  // connections after the signal before the port closes
    std::optional<std::string> error;
    size_t pauses;
  };
  for (const Case& c : std::initializer_list<Case>{
           // 20 probes, the look at the log, 9 more probes; the 10th is refused.
           {"exits after ten seconds' worth", 30, std::nullopt, 29},
           // Right at the bound: the last probe is refused.
           {"exits at the bound", 60, std::nullopt, 59},
           {"never exits", 1000, "VPN did not finish exiting within fifteen seconds", 60},
       }) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    ManagementOptions o;
    o.exitNotifyForConnections = c.exitNotifyFor;
    ManagementServer server(o);
    fx.saveRecord("alpha", server.port(), server.password());
    FakeClock clock;
    pauseUntilLogAndProbesAccepted(clock, server);
    auto r = disconnectTunnel(fx.env(clock));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(250)));
    EXPECT_THAT(server.commands(), ElementsAre("signal SIGTERM", "log all"));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
      EXPECT_TRUE(testing::exists(fx.recordPath()));
      auto record = loadTunnelState(fx.env());
      ASSERT_TRUE(record);
      EXPECT_TRUE(stopWasAccepted(fx.env(), *record));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(testing::exists(fx.recordPath()));
      EXPECT_FALSE(testing::exists(fx.configDir() + "/tunnel.stopping"));
    }
  }
}

TEST(StopNote, NamesOneTunnelAndGoesWithTheNextRecord) {
  TunnelFixture fx;
  fx.saveRecord("alpha", 40000, std::string(43, 'p'));
  auto first = loadTunnelState(fx.env());
  ASSERT_TRUE(first);
  EXPECT_FALSE(stopWasAccepted(fx.env(), *first));
  ASSERT_TRUE(noteStopAccepted(fx.env(), *first));
  EXPECT_TRUE(stopWasAccepted(fx.env(), *first));
  EXPECT_EQ(testing::readFile(fx.configDir() + "/tunnel.stopping"), "alpha:40000");
  // Another tunnel is not the one told to stop, and its record drops the note.
  TunnelState second{.ServerID = "alpha", .Port = 40001, .Secret = Secret(std::string(43, 'q'))};
  EXPECT_FALSE(stopWasAccepted(fx.env(), second));
  ASSERT_TRUE(saveTunnelState(fx.env(), second));
  EXPECT_FALSE(stopWasAccepted(fx.env(), *first));
  EXPECT_FALSE(testing::exists(fx.configDir() + "/tunnel.stopping"));
  EXPECT_TRUE(forgetStopNote(fx.env()));  // nothing to remove is no error
}

}  // namespace
}  // namespace pelmar
