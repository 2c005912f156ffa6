/*
 * Starts a development portal and writes sign-in and tunnel records for the agent tests, all
 * through the one env in sys that SetUp points at home and the portal's origin.
 */
#include "agent_fixture.h"

#include "portal/session.h"
#include "tunnel/tunnel_state.h"

namespace pelmar::testing {

void AgentTest::SetUp() {
  devportal::Options o;
  o.Accounts = {{"alice", "alice-pw", "user", {}}, {"bob", "bob-pw", "user", {}}};
  o.Servers = {{"vpn-one", "VPN One", "127.0.0.1", 1194, "vpn-one.example"},
               {"vpn-two", "VPN Two", "vpn2.example", 443, "vpn-two.example"}};
  auto p = devportal::DevPortal::start(o);
  ASSERT_TRUE(p) << p.error().text();
  portal = std::move(*p);
  sys.envHere = testEnv(systemClock(), EnvSettings{.xdgConfigHome = home.path(), .portal = portal->origin()});
}

// The running portal issues the cookie, so it knows the session it is later shown; the saved
// expiry lies one hour ahead.
void AgentTest::saveSession(const std::string& username) {
  auto cookie = portal->createSession(username);
  ASSERT_TRUE(cookie) << cookie.error().text();
  // Qualified because the member function of the same name hides the free one.
  auto saved = pelmar::saveSession(
      env(), {portal->origin(), username, Secret(*cookie), std::chrono::system_clock::now() + std::chrono::hours(1)});
  ASSERT_TRUE(saved) << saved.error().text();
}

void AgentTest::saveTunnel(const std::string& serverID, int port, const std::string& secret) {
  auto saved = saveTunnelState(env(), TunnelState(serverID, port, Secret(secret)));
  ASSERT_TRUE(saved) << saved.error().text();
}

}  // namespace pelmar::testing
