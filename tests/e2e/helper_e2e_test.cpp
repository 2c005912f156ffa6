// The helper as it ships: the built pelmar installed root-owned, started by the
// desktop user through real sudo, verifying with the development portal and
// bringing up a real OpenVPN tunnel against a real OpenVPN server, all inside
// tests/e2e/sandbox.sh. Each Sandboxed test runs the InSandbox test of the same
// name in there; the InSandbox tests skip themselves anywhere else.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rootcheck/helper_launch.h"
#include "sandbox_client.h"
#include "support/temp_dir.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_status.h"

namespace pelmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class Sandboxed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (inSandbox()) GTEST_SKIP() << "already inside the sandbox";
    if (const std::string why = sandboxUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void expectPasses(const std::string& name, const std::vector<std::string>& options = {}) {
    const ProcessResult r = runInSandbox(name, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The one inner test ran and passed (a filter that matched nothing would pass too).
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test.")) << r.out;
  }
};

class InSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inSandbox()) GTEST_SKIP() << "runs only inside tests/e2e/sandbox.sh";
  }
};

// The launch as the desktop user, flattened to "port secret" or "error: text".
std::string launchAs(const EnrolledDevice& d, const std::string& grant) {
  return runAsDesktopUser([&] {
           auto t = launchLinuxVPN(d.Device.Profile, d.Session, grant, "vpn-one", d.Device.ID);
           if (!t) return "error: " + t.error().text();
           return std::to_string(t->Port) + " " + t->Secret.str() + " " + t->ServerID;
         })
      .value;
}

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The OpenVPN server's status file (rewritten every second) lists the client.
bool serverListsClient(const std::string& username) {
  for (int i = 0; i < 50; ++i) {
    const std::string status = fileText(std::getenv("VPN_SERVER_STATUS"));
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("CLIENT_LIST,device-") && line.find("," + username + ",") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(Sandboxed, StartsARealTunnelThroughSudo) {
  expectPasses("StartsARealTunnelThroughSudo");
}
TEST_F(InSandbox, StartsARealTunnelThroughSudo) {
  EXPECT_EQ(runAsDesktopUser([] { return linuxUnattendedHelperAvailable() ? "yes" : "no"; }).value, "yes");
  const EnrolledDevice d = enrolAlice();

  // A second start while another holds the lock is refused at once.
  {
    ::mkdir("/run/pelmar", 0700);
    const int fd = ::open("/run/pelmar/helper.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const AsUserResult held = runAsDesktopUser([&] {
      auto t = launchLinuxVPN(d.Device.Profile, d.Session, d.Grant, "vpn-one", d.Device.ID);
      return t ? std::string("started") : t.error().text();
    });
    ::close(fd);
    EXPECT_EQ(held.value, "Linux VPN helper could not start: exit status 1");
    EXPECT_EQ(held.err, "pelmar: another VPN connection is starting\n");
    EXPECT_THAT(sessionDirs(), SizeIs(0));
  }

  const std::string reply = launchAs(d, d.Grant);
  std::istringstream fields(reply);
  int port = 0;
  std::string secret, serverID;
  fields >> port >> secret >> serverID;
  ASSERT_GE(port, 1024) << reply;
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(serverID, "vpn-one");

  // The runtime credentials are gone; only OpenVPN's log stays.
  const auto dirs = sessionDirs();
  ASSERT_THAT(dirs, SizeIs(1));
  EXPECT_EQ(listDir(dirs[0]), std::vector<std::string>{"openvpn.log"});
  EXPECT_EQ(modeOf(dirs[0]), 0700u);
  EXPECT_EQ(modeOf("/run/pelmar"), 0700u);

  const tunnelState state("vpn-one", port, secret);
  auto lines = managementCommand(state, "state");
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(statusFromStateReport(*lines), "connected");
  EXPECT_TRUE(serverListsClient("alice")) << fileText(std::getenv("VPN_SERVER_STATUS"));

  // The daemon got exactly the helper's two environment entries and umask.
  const auto clients = processesOf("/usr/sbin/openvpn");
  ASSERT_THAT(clients, SizeIs(1));
  const std::string proc = "/proc/" + std::to_string(clients[0]);
  EXPECT_EQ(fileText(proc + "/environ"), std::string("PATH=/usr/bin:/bin\0HOME=/var/empty\0", 35));
  EXPECT_THAT(fileText(proc + "/status"), HasSubstr("Umask:\t0077\n"));

  auto stopped = managementCommand(state, "signal SIGTERM");
  EXPECT_TRUE(stopped) << stopped.error().text();
}

TEST_F(Sandboxed, AWrongGrantTimesOutAndLeavesNothing) {
  expectPasses("AWrongGrantTimesOutAndLeavesNothing");
}
TEST_F(InSandbox, AWrongGrantTimesOutAndLeavesNothing) {
  const EnrolledDevice d = enrolAlice();
  const AsUserResult r = runAsDesktopUser([&] {
    auto t = launchLinuxVPN(d.Device.Profile, d.Session, std::string(43, 'w'), "vpn-one", d.Device.ID);
    return t ? std::string("started") : t.error().text();
  });
  EXPECT_EQ(r.value, "Linux VPN helper could not start: exit status 1");
  EXPECT_EQ(r.err, "pelmar: VPN did not become ready before the helper timed out\n");
  EXPECT_THAT(sessionDirs(), SizeIs(0));
  EXPECT_THAT(processesOf("/usr/sbin/openvpn"), SizeIs(0));
}

TEST_F(Sandboxed, WithoutASudoRuleNothingStarts) {
  expectPasses("WithoutASudoRuleNothingStarts", {"--no-sudo-rule"});
}
TEST_F(InSandbox, WithoutASudoRuleNothingStarts) {
  EXPECT_EQ(runAsDesktopUser([] { return linuxUnattendedHelperAvailable() ? "yes" : "no"; }).value, "no");
  const EnrolledDevice d = enrolAlice();
  const AsUserResult r = runAsDesktopUser([&] {
    auto t = launchLinuxVPN(d.Device.Profile, d.Session, d.Grant, "vpn-one", d.Device.ID);
    return t ? std::string("started") : t.error().text();
  });
  EXPECT_EQ(r.value, "Linux VPN helper could not start: exit status 1");
  EXPECT_EQ(r.err, "sudo: a password is required\n");
  EXPECT_FALSE(exists("/run/pelmar"));
}

TEST_F(Sandboxed, WithoutTheMarkerTheLocalPortalIsRefused) {
  expectPasses("WithoutTheMarkerTheLocalPortalIsRefused", {"--no-marker"});
}
TEST_F(InSandbox, WithoutTheMarkerTheLocalPortalIsRefused) {
  const EnrolledDevice d = enrolAlice();
  const AsUserResult r = runAsDesktopUser([&] {
    auto t = launchLinuxVPN(d.Device.Profile, d.Session, d.Grant, "vpn-one", d.Device.ID);
    return t ? std::string("started") : t.error().text();
  });
  EXPECT_EQ(r.value, "Linux VPN helper could not start: exit status 1");
  EXPECT_EQ(r.err, "pelmar: privileged VPN request uses an unapproved portal\n");
  EXPECT_THAT(sessionDirs(), SizeIs(0));
}

}  // namespace
}  // namespace pelmar::testing
