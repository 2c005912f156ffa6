// The management client and the fake against a real OpenVPN 2.6 management
// interface. OpenVPN runs as a daemon with the null device and no peer, so it
// needs neither root nor a tun device; it stays in its connecting states.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/management_server.h"
#include "support/process.h"
#include "tunnel/management.h"
#include "tunnel/tcp.h"
#include "tunnel/tunnel_status.h"
#include "tunnel_fixture.h"

namespace pelmar {
namespace {

using ::testing::AnyOf;
using testing::ManagementServer;

constexpr const char* kOpenVPN = "/usr/sbin/openvpn";
const std::string kPassword(43, 'r');

// A real OpenVPN daemon with a management interface on a free loopback port.
class RealOpenVPN : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kOpenVPN, X_OK) != 0) GTEST_SKIP() << "no " << kOpenVPN;
    port_ = testing::refusedLoopbackPort();
    testing::writeFile(dir_ / "pw", kPassword + "\n", 0600);
    const auto r = testing::runProcess(
        kOpenVPN,
        {"--daemon", "--dev", "null", "--nobind", "--remote", "127.0.0.1",
         std::to_string(testing::refusedLoopbackPort()), "--management", "127.0.0.1", std::to_string(port_),
         dir_ / "pw", "--writepid", dir_ / "pid", "--log", dir_ / "log", "--verb", "3"},
        {.env = testing::baseEnv(), .input = "", .timeout = std::chrono::seconds(10)});
    ASSERT_EQ(r.status, 0) << r.err;
    // The port is bound after the daemon forks: wait (bounded) until it accepts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!dialLoopback(port_, systemClock().deadlineAfter(std::chrono::milliseconds(100)))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << testing::readFile(dir_ / "log");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    if (!testing::exists(dir_ / "pid")) return;
    const pid_t pid = std::stoi(testing::readFile(dir_ / "pid"));
    ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  TunnelState state(const std::string& secret = kPassword) const { return TunnelState("alpha", port_, Secret(secret)); }

  testing::TempDir dir_;
  int port_ = 0;
};

// Writes the bytes and returns everything the peer sends until it closes or
// stays quiet for the given time.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds quiet) {
  auto conn = dialLoopback(port, systemClock().deadlineAfter(std::chrono::seconds(1)));
  if (!conn) return "<" + conn.error().text() + ">";
  if (!writeAll(conn->get(), bytes, std::chrono::steady_clock::now() + std::chrono::seconds(1), "peer")) return "<w>";
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = readSome(conn->get(), buf, sizeof buf, std::chrono::steady_clock::now() + quiet, "peer");
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

// State lines carry a time and OpenVPN's current state; keep only their shape.
std::string maskStateLine(std::string s) {
  const size_t info = s.find("info\r\n");
  const size_t end = s.rfind("END\r\n");
  if (info != std::string::npos && end != std::string::npos && end > info + 6) {
    s.replace(info + 6, end - info - 6, "<state line>\r\n");
  }
  return s;
}

TEST_F(RealOpenVPN, ClientReadsStateAndStops) {
  auto lines = managementCommand(state(), "state", systemClock());
  ASSERT_TRUE(lines) << lines.error().text();
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ(lines->at(0), "ENTER PASSWORD:SUCCESS: password is correct");
  EXPECT_EQ(lines->at(1), ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
  EXPECT_EQ(lines->at(3), "END");
  EXPECT_THAT(phaseFromStateReport(*lines),
              ::testing::Optional(AnyOf(TunnelPhase::kConnecting, TunnelPhase::kConnected)));

  testing::TunnelFixture fx;
  ASSERT_TRUE(saveTunnelState(fx.env(), state()));
  auto stopped = disconnectTunnel(fx.env());
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(testing::exists(fx.recordPath()));
  auto after = managementCommand(state(), "state", systemClock());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port_) + ": Connection refused");
}

TEST_F(RealOpenVPN, WrongPasswordTimesOut) {
  auto lines = managementCommand(state(std::string(43, 'x')), "state", systemClock());
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().text(), "read 127.0.0.1:" + std::to_string(port_) + ": i/o timeout");
}

// The fake must answer byte for byte as OpenVPN does.
TEST_F(RealOpenVPN, FakeRepliesMatchByteForByte) {
  ManagementServer fake(testing::ManagementOptions{.password = kPassword});
  const auto quiet = std::chrono::milliseconds(300);
  for (const std::string& request : {kPassword + "\nstate\n", std::string(43, 'x') + "\nstate\n",
                                     kPassword + "\nbogus\n", kPassword + "\r\nstate\r\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(maskStateLine(rawExchange(fake.port(), request, quiet)),
              maskStateLine(rawExchange(port_, request, quiet)));
  }

  // One client at a time: while one connection is held, a second gets nothing.
  auto holdReal = dialLoopback(port_, systemClock().deadlineAfter(std::chrono::seconds(1)));
  auto holdFake = dialLoopback(fake.port(), systemClock().deadlineAfter(std::chrono::seconds(1)));
  ASSERT_TRUE(holdReal && holdFake);
  EXPECT_EQ(rawExchange(port_, kPassword + "\nstate\n", quiet), "");
  EXPECT_EQ(rawExchange(fake.port(), kPassword + "\nstate\n", quiet), "");
  holdReal->reset();
  holdFake->reset();

  const std::string sigterm = kPassword + "\nsignal SIGTERM\n";
  EXPECT_EQ(rawExchange(fake.port(), sigterm, quiet), rawExchange(port_, sigterm, quiet));
}

}  // namespace
}  // namespace pelmar
