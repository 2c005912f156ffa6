// What the controller's tunnel watch does to the real record, portal and
// management interface: the look under the tunnel lock, the portal's word on
// the session, and the nudge.
#include "ops/tunnel_watch.h"

#include <gtest/gtest.h>

#include <memory>

#include "devportal.h"
#include "portal/portal_fixture.h"
#include "support/fake_clock.h"
#include "support/management_server.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ManagementOptions;
using testing::ManagementServer;
using testing::TempDir;

// Joins the portal fixture, whose server and signed-in cookie the tests use, with a home directory
// of its own for the tunnel record.
class TunnelWatchOps : public testing::PortalTest {
 protected:
  void SetUp() override {
    // The base goes first: the lines below need its portal and cookie.
    PortalTest::SetUp();
    // The second server has an empty name on purpose, for the case where the ID has to stand in
    // for it.
    portal->setServers({{"office-1", "Office VPN", "127.0.0.1", 1194, "vpn-office-1.example"},
                        {"lab-2", "", "127.0.0.1", 1195, "vpn-lab-2.example"}});
    session = {portal->origin(), "alice", Secret(cookie), std::chrono::system_clock::now() + 1h};
  }

  TempDir home;
  ClientSession session;
  FakeClock clock;
  // Declared last because its initialiser uses the clock and the home directory, and members are
  // built in declaration order.
  const Env env = testing::testEnv(clock, home.path());
};

TEST_F(TunnelWatchOps, LooksAtTheRecordAndWhatOpenVPNSays) {
  // Without a record the phase is the same as for a dropped tunnel; the empty server ID is what
  // tells the two apart.
  const TunnelSighting none = lookAtTunnel(env);
  EXPECT_EQ(none.Phase, TunnelPhase::kDisconnected);
  EXPECT_EQ(none.ServerID, "");
  EXPECT_FALSE(recordedTunnel(env));

  // Two state words for two looks: the first look meets RECONNECTING and reports connecting, the
  // second meets CONNECTED. The record is not written again in between.
  ManagementServer connecting(ManagementOptions{.stateWords = {"RECONNECTING", "CONNECTED"}});
  ASSERT_TRUE(saveTunnelState(env, TunnelState("office-1", connecting.port(), Secret(connecting.password()))));
  const TunnelSighting first = lookAtTunnel(env);
  EXPECT_EQ(first.Phase, TunnelPhase::kConnecting);
  EXPECT_EQ(first.ServerID, "office-1");
  EXPECT_EQ(first.Port, connecting.port());
  EXPECT_EQ(lookAtTunnel(env).Phase, TunnelPhase::kConnected);
  auto recorded = recordedTunnel(env);
  ASSERT_TRUE(recorded);
  // The match holds although the sighting was taken while the tunnel was still connecting.
  EXPECT_TRUE(recorded->sameTunnel(first));

  // Its OpenVPN gone, the record still there: the dropped tunnel.
  const int gonePort = testing::refusedLoopbackPort();
  // Replaces the record with one for the same server on a port where nothing listens. The look
  // must still give the server and port, since a reconnect needs them to recognise the tunnel.
  ASSERT_TRUE(saveTunnelState(env, TunnelState("office-1", gonePort, Secret(std::string(43, 'p')))));
  const TunnelSighting dropped = lookAtTunnel(env);
  EXPECT_EQ(dropped.Phase, TunnelPhase::kDisconnected);
  EXPECT_EQ(dropped.ServerID, "office-1");
  EXPECT_EQ(dropped.Port, gonePort);
}

TEST_F(TunnelWatchOps, ThePortalNamesTheServerOrRefusesTheSession) {
  struct Case {
    const char* name;
    const char* server;
    const char* wantName;
  };
  // A server the portal does not list is no refusal either: its ID serves as the name and the
  // session stands.
  for (const Case& c :
       {Case{"named by the portal", "office-1", "Office VPN"}, Case{"the portal gives no name", "lab-2", "lab-2"},
        Case{"not on the list", "gone-3", "gone-3"}}) {
    SCOPED_TRACE(c.name);
    const PortalCheck check = checkPortalSession(session, c.server, clock);
    EXPECT_EQ(check.Name, c.wantName);
    EXPECT_FALSE(check.Refusal);
  }

  // Differs from the good session in the cookie alone, so the refusal can come from nothing but
  // the portal's answer.
  const ClientSession stale{session.Origin, session.Username, Secret("not-a-session"), session.ExpiresAt};
  const PortalCheck refused = checkPortalSession(stale, "office-1", clock);
  EXPECT_EQ(refused.Name, "office-1");
  ASSERT_TRUE(refused.Refusal);
  EXPECT_EQ(refused.Refusal->text(),
            "/api/servers: sign in first\n"
            "the portal has ended this session; sign in again with: pelmar login");

  // A portal out of reach is no refusal: the next try may find it back.
  const ClientSession unreachable{"http://127.0.0.1:" + std::to_string(testing::refusedLoopbackPort()),
                                  session.Username, session.Cookie.clone(), session.ExpiresAt};
  // The result looks just like that for an unlisted server, so an empty refusal does not prove
  // that the portal was reached.
  const PortalCheck away = checkPortalSession(unreachable, "office-1", clock);
  EXPECT_EQ(away.Name, "office-1");
  EXPECT_FALSE(away.Refusal);
}

TEST_F(TunnelWatchOps, ReconnectStartsNothingOnceTheDroppedRecordIsGone) {
  // Built by hand; no record has been saved in this test, which is the state a disconnect leaves.
  const TunnelSighting dropped{TunnelPhase::kDisconnected, "office-1", testing::refusedLoopbackPort()};
  // A disconnect removed the record since the watch's last look.
  auto afterDisconnect = reconnectDropped(session, dropped, env);
  ASSERT_FALSE(afterDisconnect);
  EXPECT_EQ(afterDisconnect.error().text(), "the VPN was disconnected meanwhile");
  EXPECT_FALSE(recordedTunnel(env));

  // Another tunnel was recorded meanwhile (its OpenVPN gone as well): left as it is.
  const int otherPort = testing::refusedLoopbackPort();
  // Differs from the sighting in both server and port. The caller gets the same error as for a
  // missing record.
  ASSERT_TRUE(saveTunnelState(env, TunnelState("lab-2", otherPort, Secret(std::string(43, 'p')))));
  auto afterSwitch = reconnectDropped(session, dropped, env);
  ASSERT_FALSE(afterSwitch);
  EXPECT_EQ(afterSwitch.error().text(), "the VPN was disconnected meanwhile");
  auto recorded = recordedTunnel(env);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->ServerID, "lab-2");
  EXPECT_EQ(recorded->Port, otherPort);
}

TEST_F(TunnelWatchOps, NudgeAsksTheRecordedOpenVPNToRestart) {
  // With no record there is no OpenVPN to signal, so the nudge fails.
  EXPECT_FALSE(nudgeTunnel(env));
  ManagementServer openvpn;
  ASSERT_TRUE(saveTunnelState(env, TunnelState("office-1", openvpn.port(), Secret(openvpn.password()))));
  auto nudged = nudgeTunnel(env);
  ASSERT_TRUE(nudged) << nudged.error().text();
  // The list is compared whole, so the nudge may send this one command and no other. It is checked
  // before the look below, which talks to the same server.
  EXPECT_EQ(openvpn.commands(), std::vector<std::string>{"signal SIGUSR1"});
  EXPECT_EQ(lookAtTunnel(env).Phase, TunnelPhase::kConnected);
}

}  // namespace
}  // namespace pelmar
