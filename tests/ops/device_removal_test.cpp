// `pelmar remove-device SERVER` through the built binary, against the
// in-process development portal and, for the tunnel cases, the fake OpenVPN
// management interface.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "devportal.h"
#include "portal/session.h"
#include "support/fake_clock.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using devportal::DeviceRecord;
using devportal::DevPortal;
using devportal::ScriptedReply;
using testing::exists;
using testing::ManagementServer;
using testing::ProcessResult;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Default server for `place()`, `removeDevice()` and the table rows. The profile paths and
// expected messages spell out office-1 literally, so changing this value alone breaks them.
constexpr const char* kServer = "office-1";

// Each test gets its own config home, a running portal and a signed-in session for alice. The
// command runs as a child process, so tests prepare state through files and the portal object,
// then judge the result by exit status, output, remaining files and the requests the portal
// recorded.
class RemoveDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    devportal::Options options;
    options.Accounts = {{"alice", "pw"}};
    options.Servers = {{"office-1", "Office", "127.0.0.1", 1194, "vpn-office-1.example"},
                       {"lab-2", "Lab", "127.0.0.1", 1195, "vpn-lab-2.example"}};
    auto started = DevPortal::start(options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null portal.
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
    auto cookie = portal->createSession("alice");
    ASSERT_TRUE(cookie) << cookie.error().text();
    // The child finds this session because `removeDevice()` passes the same home as
    // XDG_CONFIG_HOME and the same origin as PELMAR_PORTAL. The expiry comes from the system
    // clock, since a separate process cannot see the fixture's FakeClock.
    ASSERT_TRUE(saveSession(env, {portal->origin(), "alice", Secret(*cookie), std::chrono::system_clock::now() + 1h}));
  }

  ProcessResult removeDevice(const std::string& server = kServer) {
    return testing::runProcess(
        testing::pelmarBinary(), {"remove-device", server},
        {.env = testing::baseEnv({"XDG_CONFIG_HOME=" + home.path(), "PELMAR_PORTAL=" + portal->origin()}),
         .timeout = 30s});
  }

  std::string accountFile() const { return home / "pelmar/profiles/alice/office-1.ovpn"; }
  std::string legacyFile() const { return home / "pelmar/profiles/office-1.ovpn"; }
  // A profile of a device the portal holds, written where the path says.
  DeviceRecord place(const std::string& path) {
    // Every call registers a further device, so two calls give two records with their own IDs. The
    // mkdir results below are ignored because the directories may remain from an earlier call;
    // mkdir creates no parents, so the pelmar directory must already exist.
    auto d = portal->addDevice("alice", kServer);
    EXPECT_TRUE(d) << d.error().text();
    ::mkdir((home / "pelmar/profiles").c_str(), 0700);
    ::mkdir((home / "pelmar/profiles/alice").c_str(), 0700);
    // The mode matters: the command refuses a profile with mode 0644, as the "profile not private"
    // row shows.
    writeFile(path, d->Profile, 0600);
    return *d;
  }
  // Writes the tunnel record the child will read. Port and secret must be those of a live
  // ManagementServer if the command is expected to reach it.
  void saveTunnel(const std::string& server, int port, const std::string& secret) {
    ASSERT_TRUE(saveTunnelState(env, TunnelState(server, port, Secret(secret))));
  }
  // Renders the recorded revoke requests in arrival order and leaves out other portal traffic. The
  // format must match `revokeLine()`: ID 7 gives "POST /api/my/devices/7/revoke {}".
  std::vector<std::string> revocations() {
    std::vector<std::string> paths;
    for (const auto& r : portal->requests())
      if (r.Path.ends_with("/revoke")) paths.push_back(r.Method + " " + r.Path + " " + r.Body);
    return paths;
  }
  static std::string revokeLine(std::int64_t id) { return "POST /api/my/devices/" + std::to_string(id) + "/revoke {}"; }

  TempDir home;
  testing::FakeClock clock;
  // Built from `clock` and `home`, so it must stay declared after both; members are initialised in
  // declaration order.
  const Env env = testing::testEnv(clock, home.path());
  std::unique_ptr<DevPortal> portal;
};

TEST_F(RemoveDevice, RevokesThenDeletesThePerAccountProfile) {
  DeviceRecord d = place(accountFile());
  ProcessResult r = removeDevice();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed this computer's device for office-1.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(accountFile()));
  // Revoking changes the status but keeps the record, so the device can still be looked up
  // afterwards.
  EXPECT_EQ(portal->device(d.ID)->Status, "revoked");
  EXPECT_EQ(revocations(), std::vector<std::string>{revokeLine(d.ID)});
}

TEST_F(RemoveDevice, UsesTheOlderLayoutOnlyWhenThePerAccountProfileIsMissing) {
  DeviceRecord legacy = place(legacyFile());
  ProcessResult r = removeDevice();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed this computer's device for office-1.\n");
  EXPECT_FALSE(exists(legacyFile()));
  EXPECT_EQ(portal->device(legacy.ID)->Status, "revoked");

  // With both layouts present, only the per-account device may be touched: the older file keeps
  // its bytes and its device stays active.
  DeviceRecord older = place(legacyFile());
  DeviceRecord current = place(accountFile());
  // Drops the revocation from the first half, so the final comparison sees just the second run.
  portal->clearRequests();
  r = removeDevice();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(accountFile()));
  EXPECT_EQ(readFile(legacyFile()), older.Profile);
  EXPECT_EQ(portal->device(older.ID)->Status, "active");
  EXPECT_EQ(revocations(), std::vector<std::string>{revokeLine(current.ID)});
}

TEST_F(RemoveDevice, KeepsTheProfileOnEveryFailureBeforeTheRevocation) {
  testing::ManagementOptions refusing;
  refusing.reply = "ERROR: bad password\r\n";
  // Must outlive the table, because the tunnel row's setup captures it by reference and runs later
  // in the loop.
  ManagementServer stuck(refusing);
  struct Case {
    const char* name;
    // The device ID is passed in because the table is built before the loop registers each row's
    // device.
    std::function<void(std::int64_t id)> setup;
    std::function<std::string(std::int64_t id)> want;
    bool revokeAsked;
    std::string server = kServer;
  };
  const std::vector<Case> cases{
      {"server ID fails its pattern", [](std::int64_t) {}, [](std::int64_t) { return "invalid server ID"; }, false,
       "Office-1"},
      {"profile not private", [&](std::int64_t) { ::chmod(accountFile().c_str(), 0644); },
       [](std::int64_t) { return "saved device profile unavailable: unsafe Pelmar file"; }, false},
      {"device line with a leading zero",
       [&](std::int64_t id) {
         // For ID 7 the line "device-7" becomes "device-07", the same number to a lenient parser
         // but still refused. The profile must contain the exact line, since replace throws when
         // find returns npos.
         std::string p = readFile(accountFile());
         const std::string line = "# Device: device-" + std::to_string(id) + "\n";
         p.replace(p.find(line), line.size(), "# Device: device-0" + std::to_string(id) + "\n");
         writeFile(accountFile(), p, 0600);
       },
       [](std::int64_t) { return "saved device identity is invalid"; }, false},
      {"damaged tunnel record",
       [&](std::int64_t) { writeFile(home / "pelmar/tunnel.json", R"({"server_id":"office-1"})", 0600); },
       [](std::int64_t) { return "invalid local tunnel state"; }, false},
      {"tunnel to this server cannot be stopped",
       [&](std::int64_t) { saveTunnel(kServer, stuck.port(), stuck.password()); },
       [&](std::int64_t) { return "cannot confirm VPN disconnect: VPN control authentication failed"; }, false},
      {"portal error status",
       [&](std::int64_t id) {
         // The scripted reply stands in for the portal's own answer on this path, and the request
         // is still recorded, so `revokeAsked` can be checked.
         portal->script("POST", "/api/my/devices/" + std::to_string(id) + "/revoke",
                        ScriptedReply{.Status = 500, .Body = R"({"error":"revocation backlog"})"});
       },
       [](std::int64_t id) {
         return "device revocation could not be confirmed; local key retained: /api/my/devices/" + std::to_string(id) +
                "/revoke: revocation backlog";
       },
       true},
      // Only the portal's own "device not found" says there is nothing left
      // to revoke; a 404 from anything on the way keeps the key.
      {"bare 404 from a proxy",
       [&](std::int64_t id) {
         portal->script("POST", "/api/my/devices/" + std::to_string(id) + "/revoke",
                        ScriptedReply{.Status = 404, .Body = "<html>Not Found</html>", .ContentType = "text/html"});
       },
       [](std::int64_t id) {
         // The body is not JSON, so the message ends with the status text instead of an error
         // field.
         return "device revocation could not be confirmed; local key retained: /api/my/devices/" + std::to_string(id) +
                "/revoke: Not Found";
       },
       true},
      {"404 naming something else",
       [&](std::int64_t id) {
         // Valid JSON with an error field, yet "not found" is not "device not found", so the key
         // stays.
         portal->script("POST", "/api/my/devices/" + std::to_string(id) + "/revoke",
                        ScriptedReply{.Status = 404, .Body = R"({"error":"not found"})"});
       },
       [](std::int64_t id) {
         return "device revocation could not be confirmed; local key retained: /api/my/devices/" + std::to_string(id) +
                "/revoke: not found";
       },
       true},
      {"reply not decodable",
       [&](std::int64_t id) {
         // A string where a boolean belongs is a decoding failure, reported differently from a
         // well-formed reply that says false.
         portal->script("POST", "/api/my/devices/" + std::to_string(id) + "/revoke",
                        ScriptedReply{.Body = R"({"revoked":"yes"})"});
       },
       [](std::int64_t) {
         return "device revocation could not be confirmed; local key retained: invalid portal response";
       },
       true},
      {"revoked false",
       [&](std::int64_t id) {
         portal->script("POST", "/api/my/devices/" + std::to_string(id) + "/revoke",
                        ScriptedReply{.Body = R"({"revoked":false})"});
       },
       [](std::int64_t) { return "portal did not confirm device revocation; local key retained"; }, true},
      {"revoked missing",
       [&](std::int64_t id) {
         // An absent field counts as false and gives the same message as the row above.
         portal->script("POST", "/api/my/devices/" + std::to_string(id) + "/revoke", ScriptedReply{.Body = "{}"});
       },
       [](std::int64_t) { return "portal did not confirm device revocation; local key retained"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRecord d = place(accountFile());
    c.setup(d.ID);
    // Read after setup, because some rows edit the profile themselves; the command must leave that
    // edited version unchanged.
    const std::string before = readFile(accountFile());
    portal->clearRequests();

    ProcessResult r = removeDevice(c.server);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pelmar: " + c.want(d.ID) + "\n");
    EXPECT_EQ(readFile(accountFile()), before);
    EXPECT_EQ(revocations().size(), c.revokeAsked ? 1u : 0u);
    if (!c.revokeAsked) {
      EXPECT_EQ(portal->device(d.ID)->Status, "active");
    }

    // A leftover tunnel record would stop later rows before they reach the portal, so scripts,
    // profile and record are all cleared. Unlinking a missing file does no harm.
    portal->clearScripts();
    ::unlink(accountFile().c_str());
    ::unlink((home / "pelmar/tunnel.json").c_str());
  }
}

// A portal that forgot the device (or was rebuilt) answers 404 "device not
// found": nothing is left to revoke, so the per-account key goes; an older-layout one, which may
// be another account's, stays.
TEST_F(RemoveDevice, DeletesTheKeyOfADeviceThePortalDoesNotKnow) {
  DeviceRecord d = place(accountFile());
  // Forgetting comes after `place()`, so the profile on disk names an ID the portal no longer
  // holds.
  portal->forgetDevices();
  ProcessResult r = removeDevice();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed this computer's device for office-1.\n");
  EXPECT_FALSE(exists(accountFile()));
  EXPECT_EQ(revocations(), std::vector<std::string>{revokeLine(d.ID)});

  // The same 404 now meets an older-layout profile, and the outcome flips to an error with the
  // file kept.
  DeviceRecord legacy = place(legacyFile());
  portal->forgetDevices();
  r = removeDevice();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: device revocation could not be confirmed; local key retained: /api/my/devices/" +
                       std::to_string(legacy.ID) + "/revoke: device not found\n");
  EXPECT_EQ(readFile(legacyFile()), legacy.Profile);
}

TEST_F(RemoveDevice, WithoutAProfileNothingIsAsked) {
  ::mkdir((home / "pelmar/profiles").c_str(), 0700);
  ManagementServer openvpn;
  // The record names the same server, so zero connections below proves the profile is looked up
  // before any tunnel is stopped.
  saveTunnel(kServer, openvpn.port(), openvpn.password());
  portal->clearRequests();
  ProcessResult r = removeDevice();
  EXPECT_EQ(r.status, 1);
  // The error names the older path because that is the fallback tried after the per-account one.
  EXPECT_EQ(r.err, "pelmar: saved device profile unavailable: lstat " + legacyFile() + ": No such file or directory\n");
  EXPECT_TRUE(portal->requests().empty());
  EXPECT_EQ(openvpn.connections(), 0);

  ::unlink(sessionPath(env)->c_str());
  // Session and profile are now both missing, and the sign-in message wins, so the session is
  // checked first.
  r = removeDevice();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");
}

TEST_F(RemoveDevice, StopsOnlyATunnelToTheSameServer) {
  for (const char* tunnelServer : {"lab-2", kServer}) {
    SCOPED_TRACE(tunnelServer);
    const bool same = std::string(tunnelServer) == kServer;
    // A new server per pass starts with no connections or commands, so one pass cannot affect the
    // other's checks.
    ManagementServer openvpn;
    saveTunnel(tunnelServer, openvpn.port(), openvpn.password());
    DeviceRecord d = place(accountFile());

    ProcessResult r = removeDevice();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Removed this computer's device for office-1.\n");
    EXPECT_EQ(portal->device(d.ID)->Status, "revoked");
    // The record goes away together with the tunnel it describes; one for lab-2 must survive.
    EXPECT_EQ(exists(home / "pelmar/tunnel.json"), !same);
    if (same) {
      EXPECT_EQ(openvpn.commands(), std::vector<std::string>{"signal SIGTERM"});
    } else {
      EXPECT_EQ(openvpn.connections(), 0);
    }
    ::unlink((home / "pelmar/tunnel.json").c_str());
  }
}

TEST_F(RemoveDevice, ReportsAKeyThatCouldNotBeDeletedAfterTheRevocation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory immutable";
  DeviceRecord d = place(accountFile());
  const std::string dir = home / "pelmar/profiles/alice";
  // An immutable directory lets the profile be read but not unlinked, even by root, whom ordinary
  // permission bits would not stop.
  auto chattr = [&](const char* flag) {
    return testing::runProcess("/usr/bin/chattr", {flag, dir}, {.env = testing::baseEnv()}).status;
  };
  if (chattr("+i") != 0) GTEST_SKIP() << "the file system does not support immutable directories";
  ProcessResult r = removeDevice();
  // The flag is cleared before the other checks, because nothing inside the directory can be
  // deleted while it is set.
  ASSERT_EQ(chattr("-i"), 0);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: device revoked but local key removal failed: remove " + accountFile() +
                       ": Operation not permitted\n");
  // Revocation cannot be undone by the failed delete, so the command ends with status 1 while the
  // device is revoked and the key file remains.
  EXPECT_EQ(portal->device(d.ID)->Status, "revoked");
  EXPECT_TRUE(exists(accountFile()));
}

}  // namespace
}  // namespace pelmar
