#include "tunnel/tunnel_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/management_server.h"
#include "tunnel/management.h"
#include "tunnel_fixture.h"

namespace pelmar {
namespace {

using ::testing::ElementsAre;
using testing::ManagementOptions;
using testing::ManagementServer;
using ::testing::Optional;
using testing::TunnelFixture;

TEST(StatusFromStateReport, NewestKnownWordDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const char* greeting = "ENTER PASSWORD:SUCCESS: password is correct";
  for (const Case& c : std::initializer_list<Case>{
           {"connected", {greeting, "1,CONNECTED,SUCCESS,10.8.0.2,,", "END"}, "connected"},
           {"newest decides", {"1,CONNECTING,,", "2,CONNECTED,SUCCESS,,", "END"}, "connected"},
           {"newest decides backwards", {"1,CONNECTED,,", "2,RECONNECTING,,", "END"}, "connecting"},
           {"EXITING", {"1,EXITING,,"}, "disconnected"},
           {"DISCONNECTED", {"1,DISCONNECTED,,"}, "disconnected"},
           {"RESOLVE", {"1,RESOLVE,,"}, "connecting"},
           {"TCP_CONNECT", {"1,TCP_CONNECT,,"}, "connecting"},
           {"WAIT", {"1,WAIT,,,,,,"}, "connecting"},
           {"AUTH", {"1,AUTH,,"}, "connecting"},
           {"GET_CONFIG", {"1,GET_CONFIG,,"}, "connecting"},
           {"ASSIGN_IP", {"1,ASSIGN_IP,,"}, "connecting"},
           {"ADD_ROUTES", {"1,ADD_ROUTES,,"}, "connecting"},
           {"two fields skipped", {"1,WAIT,,", "2,CONNECTED"}, "connecting"},
           {"unknown word skipped", {"1,AUTH,,", "2,SOMETHING,,"}, "connecting"},
           {"lower case not known", {"1,connected,,"}, std::nullopt},
           {"exact match only", {"1, CONNECTED,,", "1,CONNECTED ,,"}, std::nullopt},
           {"only END", {"END"}, std::nullopt},
           {"nothing", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusFromStateReport(c.lines), c.want);
  }
}

TEST(CurrentTunnel, NoRecordIsDisconnected) {
  TunnelFixture fx;
  const tunnelStatus s = currentTunnel();
  EXPECT_EQ(s.Word, "disconnected");
  EXPECT_EQ(s.ServerID, "");
  EXPECT_FALSE(s.Err);
}

TEST(CurrentTunnel, DamagedRecordIsUnavailable) {
  TunnelFixture fx;
  fx.saveRecord("alpha", 1023, std::string(43, 'p'));
  const tunnelStatus s = currentTunnel();
  EXPECT_EQ(s.Word, "unavailable");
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
  for (const char* want : {"connecting", "connecting", "connected", "disconnected"}) {
    const tunnelStatus s = currentTunnel();
    EXPECT_EQ(s.Word, want);
    EXPECT_EQ(s.ServerID, "alpha");
    EXPECT_FALSE(s.Err) << s.Err->text();
  }
  EXPECT_TRUE(testing::exists(fx.recordPath()));
}

TEST(CurrentTunnel, UnknownStateAndUnreachablePortAreUnavailable) {
  TunnelFixture fx;
  ManagementOptions o;
  o.reply = "END\r\n";
  ManagementServer server(o);
  fx.saveRecord("beta-1", server.port(), server.password());
  tunnelStatus s = currentTunnel();
  EXPECT_EQ(s.Word, "unavailable");
  EXPECT_EQ(s.ServerID, "beta-1");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->text(), "VPN did not report a known state");

  const int port = testing::refusedLoopbackPort();
  fx.saveRecord("beta-1", port, server.password());
  s = currentTunnel();
  EXPECT_EQ(s.Word, "unavailable");
  EXPECT_EQ(s.ServerID, "beta-1");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// Records the pauses instead of sleeping. With a fake server it waits (bounded)
// until the fake has accepted every probe so far, as the real 250 ms pause
// would allow: probes fired back to back would overflow the one-slot listen
// queue, and a dropped SYN times out, which counts as a stopped tunnel.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(const ManagementServer* server = nullptr) : server_(server) {}
  void sleep(std::chrono::milliseconds d) override {
    pauses.push_back(d);
    if (!server_) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (server_->connections() < static_cast<int>(1 + pauses.size()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  const ManagementServer* server_;
};

TEST(DisconnectTunnel, NoRecordSucceedsAtOnce) {
  TunnelFixture fx;
  RecordingSleeper sleeper;
  EXPECT_TRUE(disconnectTunnel(sleeper));
  EXPECT_TRUE(sleeper.pauses.empty());
  EXPECT_FALSE(testing::exists(fx.configDir()));
}

TEST(DisconnectTunnel, DamagedRecordIsKept) {
  TunnelFixture fx;
  fx.writeRecord(R"({"server_id":"alpha","port":40000,"secret":"short"})");
  auto r = disconnectTunnel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid local tunnel state");
  EXPECT_EQ(testing::readFile(fx.recordPath()), R"({"server_id":"alpha","port":40000,"secret":"short"})");
}

// Nothing listens on the record's port (a reboot, or OpenVPN ended by
// itself): the tunnel has stopped, so the stale record goes.
TEST(DisconnectTunnel, RefusedPortCountsAsStoppedAndRemovesRecord) {
  TunnelFixture fx;
  fx.saveRecord("alpha", testing::refusedLoopbackPort(), std::string(43, 'p'));
  RecordingSleeper sleeper;
  auto r = disconnectTunnel(sleeper);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(sleeper.pauses.empty());
  EXPECT_FALSE(testing::exists(fx.recordPath()));
  EXPECT_EQ(currentTunnel().Word, "disconnected");
}

TEST(DisconnectTunnel, FailedExchangeKeepsRecord) {
  TunnelFixture fx;
  ManagementOptions o;
  o.reply = "ERROR: bad password\r\n";
  ManagementServer server(o);
  fx.saveRecord("alpha", server.port(), server.password());
  auto r = disconnectTunnel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot confirm VPN disconnect: VPN control authentication failed");
  EXPECT_TRUE(testing::exists(fx.recordPath()));
}

TEST(DisconnectTunnel, NormalStopRemovesRecord) {
  TunnelFixture fx;
  ManagementServer server;
  fx.saveRecord("alpha", server.port(), server.password());
  auto r = disconnectTunnel();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(testing::exists(fx.recordPath()));
  EXPECT_THAT(server.commands(), ElementsAre("signal SIGTERM"));
  EXPECT_EQ(currentTunnel().Word, "disconnected");
}

TEST(DisconnectTunnel, PortThatKeepsAcceptingKeepsRecord) {
  TunnelFixture fx;
  ManagementOptions o;
  o.keepPortAfterSigterm = true;
  ManagementServer server(o);
  fx.saveRecord("alpha", server.port(), server.password());
  RecordingSleeper sleeper(&server);
  auto r = disconnectTunnel(sleeper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN did not stop within five seconds");
  EXPECT_TRUE(testing::exists(fx.recordPath()));
  EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(250)));
  EXPECT_EQ(server.connections(), 21);  // the exchange and 20 probes
}

// The one slow test: the real pauses bound the stop to about five seconds.
TEST(DisconnectTunnel, RealPausesBoundTheStopToFiveSeconds) {
  TunnelFixture fx;
  ManagementOptions o;
  o.keepPortAfterSigterm = true;
  ManagementServer server(o);
  fx.saveRecord("alpha", server.port(), server.password());
  const auto start = std::chrono::steady_clock::now();
  auto r = disconnectTunnel();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN did not stop within five seconds");
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(5) + kManagementConnectTimeout + kManagementDeadline +
                      kStopProbes * kStopProbeTimeout);
}

}  // namespace
}  // namespace pelmar
