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
  portalEnv = std::make_unique<ScopedEnv>("PELMAR_PORTAL", portal->origin().c_str());
}

void AgentTest::saveSession(const std::string& username) {
  auto cookie = portal->createSession(username);
  ASSERT_TRUE(cookie) << cookie.error().text();
  auto saved = pelmar::saveSession(
      {portal->origin(), username, *cookie, std::chrono::system_clock::now() + std::chrono::hours(1)});
  ASSERT_TRUE(saved) << saved.error().text();
}

void AgentTest::saveTunnel(const std::string& serverID, int port, const std::string& secret) {
  auto saved = saveTunnelState(tunnelState(serverID, port, secret));
  ASSERT_TRUE(saved) << saved.error().text();
}

}  // namespace pelmar::testing
