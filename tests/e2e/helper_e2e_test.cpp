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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "ops/helper_launch.h"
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
           auto t = launchHelperUnchecked(d.Device.Profile.view(), d.Session, grant, "vpn-one", d.Device.ID,
                                          systemProcessRunner());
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
  EXPECT_EQ(runAsDesktopUser([] { return unattendedHelperAvailable(systemProcessRunner()) ? "yes" : "no"; }).value,
            "yes");
  const EnrolledDevice d = enrolAlice();

  // A second start while another holds the lock is refused at once.
  {
    ::mkdir("/run/pelmar", 0700);
    const int fd = ::open("/run/pelmar/helper.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const AsUserResult held = runAsDesktopUser([&] {
      auto t = launchHelperUnchecked(d.Device.Profile.view(), d.Session, d.Grant, "vpn-one", d.Device.ID,
                                     systemProcessRunner());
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

  // The runtime credentials are gone; only OpenVPN's log, the record of which process it is and whose
  // tunnel it is (the desktop user's, for whom sudo ran the helper) stay.
  const auto dirs = sessionDirs();
  ASSERT_THAT(dirs, SizeIs(1));
  EXPECT_EQ(listDir(dirs[0]), (std::vector<std::string>{"openvpn.log", "openvpn.owner", "openvpn.process"}));
  EXPECT_EQ(readFile(dirs[0] + "/openvpn.owner"), std::string(std::getenv("SANDBOX_UID")) + " vpn-one alice 1\n");
  // The record names the daemon itself (not the parent that exited), with its start time.
  {
    std::istringstream record(readFile(dirs[0] + "/openvpn.process"));
    int recordedPort = 0;
    pid_t pid = 0;
    std::string start;
    record >> recordedPort >> pid >> start;
    EXPECT_EQ(recordedPort, port);
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_THAT(cmdline, HasSubstr(std::string("--config") + '\0' + dirs[0] + "/profile.ovpn"));
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream statFields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
      statFields >> field;
    EXPECT_EQ(field, start);
  }
  EXPECT_EQ(modeOf(dirs[0]), 0700u);
  EXPECT_EQ(modeOf("/run/pelmar"), 0700u);

  const TunnelState state("vpn-one", port, Secret(secret));
  auto lines = managementCommand(state, "state", systemClock());
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(phaseFromStateReport(*lines), TunnelPhase::kConnected);
  // The desktop user's own exchange passes the listener check: OpenVPN's
  // listener is root's even though the sockets it accepts are nobody's.
  EXPECT_EQ(runAsDesktopUser([&] {
              auto l = managementCommand(state, "state", systemClock());
              return l ? std::string(protocolWord(phaseFromStateReport(*l).value_or(TunnelPhase::kUnavailable)))
                       : l.error().text();
            }).value,
            "connected");
  EXPECT_TRUE(serverListsClient("alice")) << fileText(std::getenv("VPN_SERVER_STATUS"));

  // The daemon got exactly the helper's two environment entries and umask.
  const auto clients = processesOf("/usr/sbin/openvpn");
  ASSERT_THAT(clients, SizeIs(1));
  const std::string proc = "/proc/" + std::to_string(clients[0]);
  EXPECT_EQ(fileText(proc + "/environ"), std::string("PATH=/usr/bin:/bin\0HOME=/var/empty\0", 35));
  EXPECT_THAT(fileText(proc + "/status"), HasSubstr("Umask:\t0077\n"));

  auto stopped = managementCommand(state, "signal SIGTERM", systemClock());
  EXPECT_TRUE(stopped) << stopped.error().text();
}

TEST_F(Sandboxed, AWrongGrantFailsSayingWhyAndLeavesNothing) {
  expectPasses("AWrongGrantFailsSayingWhyAndLeavesNothing");
}
TEST_F(InSandbox, AWrongGrantFailsSayingWhyAndLeavesNothing) {
  const EnrolledDevice d = enrolAlice();
  const AsUserResult r = runAsDesktopUser([&] {
    auto t = launchHelperUnchecked(d.Device.Profile.view(), d.Session, std::string(43, 'w'), "vpn-one", d.Device.ID,
                                   systemProcessRunner());
    return t ? std::string("started") : t.error().text();
  });
  EXPECT_EQ(
      r.value,
      "the VPN server refused this device's connection grant; run: pelmar doctor, which checks this device at the "
      "portal; if it is active there, ask your administrator to check that the VPN server can reach the portal");
  // The VPN server's refusal, from OpenVPN's log, before the helper's own line.
  EXPECT_EQ(r.err,
            "openvpn: AUTH: Received control message: AUTH_FAILED\n"
            "pelmar: VPN disconnected before it became ready\n");
  EXPECT_THAT(sessionDirs(), SizeIs(0));
  EXPECT_THAT(processesOf("/usr/sbin/openvpn"), SizeIs(0));
}

TEST_F(Sandboxed, WithoutASudoRuleNothingStarts) {
  expectPasses("WithoutASudoRuleNothingStarts", {"--no-sudo-rule"});
}
TEST_F(InSandbox, WithoutASudoRuleNothingStarts) {
  EXPECT_EQ(runAsDesktopUser([] { return unattendedHelperAvailable(systemProcessRunner()) ? "yes" : "no"; }).value,
            "no");
  const EnrolledDevice d = enrolAlice();
  const AsUserResult r = runAsDesktopUser([&] {
    auto t = launchHelperUnchecked(d.Device.Profile.view(), d.Session, d.Grant, "vpn-one", d.Device.ID,
                                   systemProcessRunner());
    return t ? std::string("started") : t.error().text();
  });
  // The sandbox has no group pelmar: the package is not installed there.
  EXPECT_EQ(r.value,
            "you may not start the VPN helper: the group pelmar does not exist, so no sudo rule is installed; ask your "
            "administrator to install the pelmar package");
  EXPECT_EQ(r.err, "sudo: a password is required\n");
  EXPECT_FALSE(exists("/run/pelmar"));
}

TEST_F(Sandboxed, WithoutTheMarkerTheLocalPortalIsRefused) {
  expectPasses("WithoutTheMarkerTheLocalPortalIsRefused", {"--no-marker"});
}
TEST_F(InSandbox, WithoutTheMarkerTheLocalPortalIsRefused) {
  const EnrolledDevice d = enrolAlice();
  const AsUserResult r = runAsDesktopUser([&] {
    auto t = launchHelperUnchecked(d.Device.Profile.view(), d.Session, d.Grant, "vpn-one", d.Device.ID,
                                   systemProcessRunner());
    return t ? std::string("started") : t.error().text();
  });
  EXPECT_EQ(r.value, "Linux VPN helper could not start: exit status 1");
  EXPECT_EQ(r.err, "pelmar: privileged VPN request uses an unapproved portal\n");
  EXPECT_THAT(sessionDirs(), SizeIs(0));
}

// The helper run directly as root with the request on standard input.
ProcessResult runHelper(const std::string& input, std::vector<std::string> env = baseEnv()) {
  return runProcess("/usr/local/bin/pelmar", {"vpn-helper-connect"}, {std::move(env), input, std::chrono::seconds(60)});
}

std::string request(const EnrolledDevice& d, std::string_view origin, std::string_view cookie, std::int64_t deviceID,
                    std::string_view username = "alice") {
  PrivilegedProfileRequest r;
  r.Profile = d.Device.Profile.clone();
  r.Username = username;
  r.Grant = Secret(d.Grant);
  r.PortalOrigin = origin;
  r.Cookie = Secret(cookie);
  r.ServerID = "vpn-one";
  r.DeviceID = deviceID;
  return encodeJson(r);
}

TEST_F(Sandboxed, RefusesBadRequestsWithTheirOwnTexts) {
  expectPasses("RefusesBadRequestsWithTheirOwnTexts");
}
TEST_F(InSandbox, RefusesBadRequestsWithTheirOwnTexts) {
  const EnrolledDevice d = enrolAlice();
  const std::string origin = "http://127.0.0.1:8080";
  const std::string cookie = d.Session.Cookie.str();

  // Not root: nothing is created at all.
  const AsUserResult user = runAsDesktopUser([] {
    const ProcessResult r =
        runProcess("/usr/local/bin/pelmar", {"vpn-helper-connect"}, {baseEnv(), "", std::chrono::seconds(10)});
    return std::to_string(r.status) + " " + r.err;
  });
  EXPECT_EQ(user.value, "1 pelmar: privileged VPN helper requires root\n");
  EXPECT_FALSE(exists("/run/pelmar"));

  // Malformed requests never touch the lock.
  for (const std::string& bad : {std::string(), std::string("{}"), request(d, origin, cookie, d.Device.ID, "Alice")}) {
    const ProcessResult r = runHelper(bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pelmar: invalid privileged VPN request\n");
  }
  EXPECT_EQ(runHelper(std::string(135169, ' ')).err, "pelmar: invalid privileged VPN request size\n");
  EXPECT_FALSE(exists("/run/pelmar/helper.lock"));
  EXPECT_EQ(modeOf("/run/pelmar"), 0700u);

  struct Case {
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {request(d, origin + "/", cookie, d.Device.ID), "pelmar: privileged VPN request uses an unapproved portal\n"},
      {request(d, origin, cookie, 0), "pelmar: invalid privileged VPN identity\n"},
      {request(d, origin, std::string(43, 'x'), d.Device.ID),
       "pelmar: privileged VPN trust check failed: /api/servers/profile-trust: sign in first\n"
       "the portal has ended this session; sign in again with: pelmar login\n"},
      {request(d, origin, cookie, d.Device.ID + 1), "pelmar: privileged VPN device identity changed\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runHelper(c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_THAT(sessionDirs(), SizeIs(0));
  EXPECT_THAT(processesOf("/usr/sbin/openvpn"), SizeIs(0));
}

TEST_F(Sandboxed, StartsOpenVPNWithAClearedProcessState) {
  expectPasses("StartsOpenVPNWithAClearedProcessState");
}
TEST_F(InSandbox, StartsOpenVPNWithAClearedProcessState) {
  const EnrolledDevice d = enrolAlice();
  // The stand-in takes /usr/sbin/openvpn's place in this mount namespace.
  ASSERT_EQ(runProcess("/usr/bin/install", {"-m", "0755", PELMAR_OPENVPN_STANDIN, "/run/sandbox/openvpn"},
                       {baseEnv(), "", std::chrono::seconds(10)})
                .status,
            0);
  ASSERT_EQ(runProcess("/usr/bin/mount", {"--bind", "/run/sandbox/openvpn", "/usr/sbin/openvpn"},
                       {baseEnv(), "", std::chrono::seconds(10)})
                .status,
            0);

  // Started with extra variables, another working directory, a loose umask
  // and an inherited descriptor.
  const ProcessResult r = runProcess(
      "/bin/sh",
      {"-c", "cd /tmp && umask 002 && exec 7</etc/hostname && exec /usr/local/bin/pelmar vpn-helper-connect"},
      {baseEnv({"OPENSSL_CONF=/nonexistent", "https_proxy=http://127.0.0.1:9", "FOO=bar"}),
       request(d, "http://127.0.0.1:8080", d.Session.Cookie.view(), d.Device.ID), std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: privileged VPN start failed: exit status 1\n");
  EXPECT_THAT(sessionDirs(), SizeIs(0));

  std::vector<std::string> seen;
  std::istringstream lines(fileText("/run/sandbox/standin.out"));
  for (std::string line; std::getline(lines, line);)
    seen.push_back(line);
  ASSERT_GE(seen.size(), 17u);
  const std::string dir = seen[1].substr(4, seen[1].rfind('/') - 4);  // "arg <dir>/profile.ovpn"
  EXPECT_THAT(dir, ::testing::MatchesRegex("/run/pelmar/session-[A-Za-z0-9]+"));
  const std::string port = seen[6].substr(4);
  EXPECT_THAT(port, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "arg --config", "arg " + dir + "/profile.ovpn", "arg --auth-user-pass",
                      "arg " + dir + "/auth.txt", "arg --management", "arg 127.0.0.1", "arg " + port,
                      "arg " + dir + "/control.txt", "arg --connect-retry-max", "arg 1", "arg --user", "arg nobody",
                      "arg --group", "arg nogroup", "arg --daemon", "arg --log", "arg " + dir + "/openvpn.log",
                      // exactly two variables, a tight umask, "/", and only 0, 1 and 2
                      "env PATH=/usr/bin:/bin", "env HOME=/var/empty", "umask 0077", "cwd /", "fd 0", "fd 1", "fd 2"}));
}

}  // namespace
}  // namespace pelmar::testing
