// The controller's follower of the recorded tunnel against the fake
// management interface (which, like OpenVPN, serves one client at a time).
#include "ops/tunnel_follow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "store/private_files.h"
#include "support/management_server.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using ::testing::ElementsAre;
using testing::ManagementOptions;
using testing::ManagementServer;
using testing::TempDir;

// What the follower knows, in one line: "none", or "<phase> <server> <address>".
std::string told(const std::optional<TunnelStatus>& s) {
  if (!s) return "none";
  return std::string(commandLineWord(s->Phase)) + " " + s->ServerID + " " + s->Address;
}

class TunnelFollow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(secureDir(home.path() + "/pelmar")); }

  // Waits on the follower's change events (at most 10 s) until it knows `want`.
  bool knowsSoon(TunnelFollower& f, const std::string& want) {
    for (int i = 0; i < 100; ++i) {
      if (told(f.known()) == want) return true;
      pollfd p{f.changedFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        std::uint64_t n = 0;
        [[maybe_unused]] const ssize_t got = ::read(f.changedFd(), &n, sizeof n);
      }
    }
    return told(f.known()) == want;
  }

  TempDir home;
  const Env env = testing::testEnv(systemClock(), home.path());
};

// One held connection answers every status; a Yield hands the interface to
// another client and the follower takes it back afterwards.
TEST_F(TunnelFollow, HoldsOneConnectionAndYieldsIt) {
  ManagementServer openvpn(ManagementOptions{.stateWords = {"RECONNECTING", "GET_CONFIG", "CONNECTED"}});
  const TunnelState record("office-1", openvpn.port(), Secret(openvpn.password()));
  ASSERT_TRUE(saveTunnelState(env, record));
  auto follower = TunnelFollower::start(env);
  ASSERT_TRUE(follower);
  // The notifications after the first state bring it up.
  ASSERT_TRUE(knowsSoon(*follower, "connected office-1 10.8.0.2"));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(told(follower->known()), "connected office-1 10.8.0.2");
  EXPECT_EQ(openvpn.connections(), 1);
  {
    const auto yielded = follower->yield();
    EXPECT_EQ(told(follower->known()), "none");
    auto lines = managementCommand(record, "state", systemClock());
    ASSERT_TRUE(lines) << lines.error().text();
    EXPECT_EQ(lines->back(), "END");
  }
  ASSERT_TRUE(knowsSoon(*follower, "connected office-1 10.8.0.2"));
  EXPECT_EQ(openvpn.connections(), 3);
  EXPECT_THAT(openvpn.commands(), ElementsAre("state on", "state", "state", "state on", "state"));
}

// No record, a record whose OpenVPN is gone, and an OpenVPN that goes while
// it is held: each is known without asking anyone per status.
TEST_F(TunnelFollow, KnowsWhenThereIsNoTunnelAndWhenItsOpenVPNWent) {
  auto follower = TunnelFollower::start(env);
  ASSERT_TRUE(follower);
  ASSERT_TRUE(knowsSoon(*follower, "disconnected  "));

  ASSERT_TRUE(saveTunnelState(env, TunnelState("lab-2", testing::refusedLoopbackPort(), Secret(std::string(43, 'p')))));
  ASSERT_TRUE(knowsSoon(*follower, "disconnected lab-2 "));

  auto openvpn = std::make_unique<ManagementServer>();
  ASSERT_TRUE(saveTunnelState(env, TunnelState("office-1", openvpn->port(), Secret(openvpn->password()))));
  ASSERT_TRUE(knowsSoon(*follower, "connected office-1 10.8.0.2"));
  openvpn.reset();  // it closes the held connection and stops listening
  ASSERT_TRUE(knowsSoon(*follower, "disconnected office-1 "));

  // A record of another tunnel is not told for by what was known of the last.
  ManagementServer next;
  const TunnelState other("office-1", next.port(), Secret(std::string(43, 'q')));
  EXPECT_FALSE(follower->knownFor(other));
}

}  // namespace
}  // namespace pelmar
