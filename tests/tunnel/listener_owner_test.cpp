// A listener of another user on the management port gets no byte: neither
// the password nor the command.
#include "tunnel/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/openvpn_start.h"
#include "support/fake_clock.h"
#include "support/management_server.h"
#include "support/temp_dir.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_fixture.h"
#include "tunnel/tunnel_status.h"

namespace pelmar::testing {
namespace {

// A child that drops to nobody, listens on a loopback port, accepts every
// connection and counts the bytes it receives until told to stop (its
// standard input closes); the count comes back through a pipe.
class Squatter {
 public:
  Squatter() {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::_exit(3);
      }
      const int port = ntohs(addr.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
      long bytes = 0;
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents != 0) break;
        const int c = ::accept(fd, nullptr, nullptr);
        // Give a writer a moment; any byte it sends is counted.
        pollfd in{c, POLLIN, 0};
        char buf[256];
        while (::poll(&in, 1, 50) > 0) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          bytes += n;
        }
        ::close(c);
      }
      ::_exit(bytes == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  // True when the squatter received nothing at all.
  bool receivedNothing() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
};

class ListenerOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  }
};

TEST_F(ListenerOwner, AnotherUsersListenerGetsNoPassword) {
  Squatter squatter;
  ASSERT_NE(squatter.port(), 0);
  const std::string port = std::to_string(squatter.port());
  auto r =
      managementCommand(TunnelState("vpn-one", squatter.port(), Secret(std::string(43, 'p'))), "state", systemClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN control port " + port + " is owned by uid 65534");

  // The helper's wait takes it for an interface that does not answer.
  TempDir dir;
  FakeClock clock{FakeClock::Deadlines::Passed};
  auto waited =
      waitVPNReadyAndDiscardSecrets(TunnelState("", squatter.port(), Secret(std::string(43, 'p'))), dir.path(), clock);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "VPN did not become ready before the helper timed out");
  EXPECT_TRUE(squatter.receivedNothing());
}

// OpenVPN binds its listener as root, so another uid's listener on the
// recorded port means the recorded tunnel is gone: status "disconnected", and
// the stop clears the record; the squatter still gets no byte.
TEST_F(ListenerOwner, AnotherUsersListenerMeansTheRecordedTunnelIsGone) {
  Squatter squatter;
  ASSERT_NE(squatter.port(), 0);
  TunnelFixture fx;
  fx.saveRecord("vpn-one", squatter.port(), std::string(43, 'p'));
  const TunnelStatus s = currentTunnel(fx.env());
  EXPECT_EQ(s.Phase, TunnelPhase::kDisconnected);
  EXPECT_EQ(s.ServerID, "vpn-one");
  EXPECT_FALSE(s.Err) << s.Err->text();
  auto stopped = disconnectTunnel(fx.env());
  EXPECT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(exists(fx.recordPath()));
  EXPECT_TRUE(squatter.receivedNothing());
}

TEST_F(ListenerOwner, RootsAndOwnListenersPass) {
  ManagementServer own;  // this process's, as root
  EXPECT_TRUE(checkManagementListener(own.port()));
  const int free = refusedLoopbackPort();
  auto none = checkManagementListener(free);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot find the owner of VPN control port " + std::to_string(free));
}

}  // namespace
}  // namespace pelmar::testing
