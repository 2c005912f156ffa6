// The device store against the in-process development portal, with a
// temporary config directory: paths, device numbers, the label, enrolment,
// reuse, moving older-layout profiles and connection grants.
#include "ops/device_store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/json.h"
#include "devportal.h"
#include "portal/records.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using devportal::DeviceRecord;
using devportal::DevPortal;
using devportal::ScriptedReply;
using testing::exists;
using testing::listDir;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Must stay the ID of the first entry in portalServers(): tests change servers[0] to make this
// server's saved profile stale, and issue() repeats that entry's port and name.
constexpr const char* kServer = "office-1";

// Passed to deviceForServer in place of the real host name lookup, so the enrolled label and the
// exact request body are the same on every machine.
std::optional<std::string> testHost() {
  return "test-host";
}

// Returned by value, so a test can alter its own copy, hand it to setServers(), and call this
// again to put the usual catalog back.
std::vector<devportal::Server> portalServers() {
  return {{"office-1", "Office", "127.0.0.1", 1194, "vpn-office-1.example"},
          {"lab-2", "Lab", "127.0.0.1", 1195, "vpn-lab-2.example"}};
}

// A config directory of its own for one test or one table row.
struct ConfigHome {
  // A loop that declares a ConfigHome in its body gets a new directory for each row, so a profile
  // saved by one row is not reused by the next.
  TempDir dir;
  // The env whose config directory is this one.
  Env envOn(Clock& clock = systemClock()) const { return testing::testEnv(clock, dir.path()); }

  // The current layout has one directory per account; the older one keeps the file directly under
  // profiles/. Both are spelled out here instead of being built with devicePath(), so a change of
  // layout makes the tests fail.
  std::string accountFile() const { return dir / "pelmar/profiles/alice/office-1.ovpn"; }
  std::string legacyFile() const { return dir / "pelmar/profiles/office-1.ovpn"; }
  std::string profilesDir() const { return dir / "pelmar/profiles"; }
  // The parent comes first because mkdir creates a single level. The results are ignored, so
  // calling this when the directories already exist does no harm.
  void makeProfilesDir() const {
    ::mkdir((dir / "pelmar").c_str(), 0700);
    ::mkdir(profilesDir().c_str(), 0700);
  }
};

class DeviceStore : public ::testing::Test {
 protected:
  // Each test gets its own portal with a single account. The session is put together from a cookie
  // the portal object hands out, with an hour left, so no sign-in through the client is needed.
  // The fatal assertions stop the setup before a failed result is dereferenced.
  void SetUp() override {
    devportal::Options options;
    options.Accounts = {{"alice", "pw"}};
    options.Servers = portalServers();
    auto started = DevPortal::start(options);
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
    auto cookie = portal->createSession("alice");
    ASSERT_TRUE(cookie) << cookie.error().text();
    session = {portal->origin(), "alice", Secret(*cookie), std::chrono::system_clock::now() + 1h};
  }

  // An older-layout profile of a device the portal holds with this status.
  DeviceRecord placeLegacy(const ConfigHome& home, const std::string& status, const char* server = kServer) {
    // The file receives exactly the profile in the portal's record, so a moved or untouched copy
    // can be compared byte for byte. Its name stays office-1.ovpn whatever server is given;
    // passing lab-2 therefore sets up a file whose device belongs elsewhere.
    auto d = portal->addDevice("alice", server, status);
    EXPECT_TRUE(d) << d.error().text();
    home.makeProfilesDir();
    writeFile(home.legacyFile(), d->Profile, 0600);
    return *d;
  }
  // Uses the portal's own CA, so the default remote gives a profile that fits the catalog and
  // names device id. Varying one argument makes it wrong in that respect alone. The failure check
  // is not a fatal assertion because those need a function returning void; an empty string is
  // returned instead.
  std::string issue(std::int64_t id, std::string remote = "127.0.0.1") {
    auto p = portal->vpnCA().issueProfile({std::move(remote), 1194, "vpn-office-1.example", id, {}});
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::string();
  }
  // Keeps the order of arrival, so comparing the whole list checks both which calls were made and
  // their sequence. Bodies are left out and checked separately.
  std::vector<std::string> requestLines() {
    std::vector<std::string> lines;
    for (const auto& r : portal->requests())
      lines.push_back(r.Method + " " + r.Path);
    return lines;
  }
  // Looks only at requests since the last clearRequests(). The path must match exactly, so a POST
  // to /api/devices/7/grant does not count as enrolment.
  bool enrolled() {
    for (const auto& r : portal->requests())
      if (r.Method == "POST" && r.Path == "/api/devices") return true;
    return false;
  }

  std::unique_ptr<DevPortal> portal;
  // Refers to this test's portal by origin and cookie, so it is of use only while that portal
  // runs.
  ClientSession session;
  testing::FakeClock testClock;
};

TEST(DevicePaths, CheckTheAccountBeforeTheServer) {
  ConfigHome home;
  struct Case {
    const char* user;
    const char* server;
    const char* want;  // path under the temporary directory, or the error
    bool ok;
  };
  // In the row with al and Office-1 both names are bad, and the account error is expected: this is
  // the row that fixes the order of the two checks.
  for (const Case& c : std::initializer_list<Case>{
           {"alice", "office-1", "/pelmar/profiles/alice/office-1.ovpn", true},
           {"al", "office-1", "invalid account username", false},
           {"al", "Office-1", "invalid account username", false},
           {"alice", "Office-1", "invalid server ID", false},
           {"alice", "../x", "invalid server ID", false},
       }) {
    SCOPED_TRACE(std::string(c.user) + " " + c.server);
    auto path = devicePath(home.envOn(), c.user, c.server);
    if (c.ok) {
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(*path, home.dir.path() + c.want);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().text(), c.want);
    }
  }
  // The older path has no account part, so only the server ID can be refused here.
  auto legacy = legacyDevicePath(home.envOn(), "office-1");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, home.legacyFile());
  EXPECT_EQ(legacyDevicePath(home.envOn(), "Office-1").error().text(), "invalid server ID");

  // A relative config directory is an error even with a good account and server, rather than being
  // resolved against the working directory.
  const Env relative = testing::testEnv(systemClock(), "relative/dir");
  EXPECT_EQ(devicePath(relative, "alice", "office-1").error().text(), "path in $XDG_CONFIG_HOME is relative");
}

TEST(SavedDeviceID, TakesTheFirstPositiveDeviceLine) {
  struct Case {
    std::string profile;
    // Zero can stand for the error because a device number must be positive; the device-0 row
    // itself expects a refusal.
    std::int64_t want;  // 0: "saved device identity is invalid"
  };
  // 9223372036854775807 is the largest 64-bit signed value, so the next row, one higher, must be
  // refused and not wrap round. The match is strict: leading zeros, a leading or trailing space
  // and a carriage return each spoil the line, while a missing final newline does not.
  for (const Case& c : std::initializer_list<Case>{
           {"client\n# Device: device-5\n", 5},
           {"# Device: device-3\n# Device: device-4\n", 3},
           {"# Device: device-9223372036854775807", 9223372036854775807},
           {"# Device: device-9223372036854775808\n", 0},
           {"# Device: device-007\n", 0},
           {"# Device: device-0\n", 0},
           {"# Device: device-5 \n", 0},
           {"# Device: device-5\r\n", 0},
           {" # Device: device-5\n", 0},
           {"# Device: device-\n", 0},
           {"", 0},
       }) {
    SCOPED_TRACE(c.profile);
    auto id = savedDeviceID(c.profile);
    if (c.want > 0) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), "saved device identity is invalid");
    }
  }
}

// The order of the two steps shows in the results. Two spaces and 80 b's are cut to two spaces and
// 68 b's, then trimmed to 68; trimming first would give 70. Likewise 69 c's and a space fill the
// 70 bytes, and the space is then trimmed.
TEST(DeviceLabel, CutsTheHostNameThenTrims) {
  struct Case {
    // An empty optional means the host name could not be read; it leads to the same fallback label
    // as an empty or blank name.
    std::optional<std::string> host;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"laptop", "laptop"},
           {std::string(80, 'a'), std::string(70, 'a')},
           // Trimmed after the cut: leading spaces count towards the 70 bytes.
           {"  " + std::string(80, 'b'), std::string(68, 'b')},
           {std::string(69, 'c') + " dddd", std::string(69, 'c')},
           {std::nullopt, "My computer"},
           {"", "My computer"},
           {"   ", "My computer"},
       }) {
    SCOPED_TRACE(c.host.value_or("<unavailable>"));
    EXPECT_EQ(deviceLabel([&] { return c.host; }), c.want);
  }
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
  // stays a terminator even if the name is cut.
  std::vector<char> name(256);
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  // Applies the 70-byte cut but neither the trim nor the fallback, so it relies on this machine
  // having a non-empty name without spaces at either end.
  EXPECT_EQ(deviceLabel(), std::string(name.data()).substr(0, 70));
}

// The label of this machine under a given host name, read in a child of its
// own UTS namespace (a user namespace too when not root), or "<...>" when
// that cannot be arranged.
std::string labelUnderHostName(const std::string& host) {
  // The child works on its own copy of memory, so the label has to come back through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Setting a host name needs a privilege an ordinary user lacks; a new user namespace grants it
    // inside that namespace only.
    const int flags = ::geteuid() == 0 ? CLONE_NEWUTS : CLONE_NEWUSER | CLONE_NEWUTS;
    // Stays as it is when unshare fails, which lets the caller tell a missing namespace from a
    // wrong label.
    std::string out = "<no namespace>";
    // The new name is seen only inside the child's namespace, so the machine running the tests
    // keeps its own. The lookup argument is left out here, so deviceLabel reads the real system
    // name.
    if (::unshare(flags) == 0) out = ::sethostname(host.data(), host.size()) == 0 ? deviceLabel() : "<sethostname>";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading stops when every write end of the pipe is closed: the parent has just closed its own,
  // and the child's goes at _exit. With the parent's still open the loop would wait for ever.
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// Names of 63 and 64 bytes would expose a buffer with no room for the terminator. Both are below
// the 70-byte label limit, so they must come back uncut.
TEST(DeviceLabel, SendsTheWholeSystemHostName) {
  const std::string longest(HOST_NAME_MAX, 'h');  // 64 bytes, the most Linux allows
  struct Case {
    std::string host, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", "a"},
           {std::string(HOST_NAME_MAX - 1, 'g'), std::string(HOST_NAME_MAX - 1, 'g')},
           {longest, longest},
       }) {
    SCOPED_TRACE(c.host.size());
    const std::string got = labelUnderHostName(c.host);
    // Only an ordinary user may be denied a namespace without blame; for root the marker falls
    // through to the comparison and fails the test. The skip leaves the whole test, not just this
    // row.
    if (got == "<no namespace>" && ::geteuid() != 0) GTEST_SKIP() << "no user namespaces for this user";
    EXPECT_EQ(got, c.want);
  }
}

// The first call registers the device and then fetches the trust data to check the profile it got.
// The second finds the saved file, sends no POST, and still fetches the trust data, so a stored
// profile is checked again on each use.
TEST_F(DeviceStore, EnrolsOnceAndThenReusesTheStoredProfile) {
  ConfigHome home;
  auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->Path, home.accountFile());
  auto record = portal->device(device->ID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Label, "test-host");
  EXPECT_EQ(record->ServerID, kServer);
  EXPECT_EQ(readFile(home.accountFile()), record->Profile);
  EXPECT_EQ(modeOf(home.accountFile()), 0600u);
  for (const char* d : {"pelmar", "pelmar/profiles", "pelmar/profiles/alice"})
    EXPECT_EQ(modeOf(home.dir / d), 0700u) << d;
  // The exact listing also shows that no temporary file is left beside the profile.
  EXPECT_EQ(listDir(home.dir / "pelmar/profiles/alice"), std::vector<std::string>{"office-1.ovpn"});
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /api/devices", "GET /api/servers/profile-trust"}));
  EXPECT_EQ(portal->requests().at(0).Body, R"({"label":"test-host","server_id":"office-1"})");

  // Without this the first call's POST would still be in the list compared below.
  portal->clearRequests();
  auto again = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Path, device->Path);
  EXPECT_EQ(again->ID, device->ID);
  EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /api/servers/profile-trust"});
  EXPECT_EQ(readFile(home.accountFile()), record->Profile);
}

TEST_F(DeviceStore, ReusedProfileMustMatchTheCurrentCatalog) {
  ConfigHome home;
  auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  ASSERT_TRUE(device) << device.error().text();
  const std::string stored = readFile(home.accountFile());

  auto servers = portalServers();
  servers[0].Remote = "127.0.0.2";
  portal->setServers(servers);
  portal->clearRequests();
  auto again = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "profile is not issued for an approved Pelmar server\n"
            "this computer's saved profile for office-1 no longer matches the portal; run: pelmar remove-device "
            "office-1, then connect again");
  // A mismatch must neither rewrite the saved profile nor quietly enrol a second device; the error
  // text leaves that step to the user.
  EXPECT_EQ(readFile(home.accountFile()), stored);
  EXPECT_FALSE(enrolled());
}

TEST_F(DeviceStore, RefusesAnIssuedDeviceThatFailsACheck) {
  // The foreign profile repeats the remote, port, name and device number of a good one, so the
  // issuing CA is the only thing that can get it refused.
  auto otherCA = pki::Authority::create();
  ASSERT_TRUE(otherCA);
  auto foreign = otherCA->issueProfile({"127.0.0.1", 1194, "vpn-office-1.example", 6, {}});
  ASSERT_TRUE(foreign);
  struct Case {
    const char* name;
    IssuedDevice issued;
    bool accepted;
  };
  // Every refused row departs from the last one in a single respect. That last row is accepted,
  // which shows that the scripted reply itself is not what causes the refusals.
  const Case cases[] = {
      {"another server", {6, "lab-2", Secret(issue(6))}, false},
      {"server differs in case", {6, "Office-1", Secret(issue(6))}, false},
      {"zero id", {0, kServer, Secret(issue(6))}, false},
      {"negative id", {-6, kServer, Secret(issue(6))}, false},
      {"remote not in the catalog", {6, kServer, Secret(issue(6, "127.0.0.9"))}, false},
      {"CA not in the catalog", {6, kServer, Secret(*foreign)}, false},
      {"device line names device-5", {6, kServer, Secret(issue(5))}, false},
      {"sound", {6, kServer, Secret(issue(6))}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHome home;
    // Only the enrolment answer is scripted; the check against the catalog still uses the portal's
    // regular server list.
    portal->script("POST", "/api/devices", ScriptedReply{.Body = encodeJson(c.issued)});
    auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
    if (c.accepted) {
      ASSERT_TRUE(device) << device.error().text();
      EXPECT_EQ(device->ID, 6);
      EXPECT_EQ(readFile(home.accountFile()), c.issued.Profile);
    } else {
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error().text(), "portal returned an invalid device profile");
      // An empty directory means that a refused profile was not saved, and that no partial file
      // remains either.
      EXPECT_EQ(listDir(home.dir / "pelmar/profiles/alice"), std::vector<std::string>{});
    }
  }
}

TEST_F(DeviceStore, MovesDeletesOrKeepsAnOlderLayoutProfile) {
  struct Case {
    const char* status;  // nullptr: the portal answers 404
    bool legacyKept;
    bool moved;  // else a new device is enrolled
  };
  // A device the portal does not know keeps its old file, since nothing confirms whose it is; a
  // revoked one loses it. Both lead to a new enrolment. An active one keeps its number and only
  // its file moves.
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, true, false},
           {"revoked", false, false},
           {"active", false, true},
       }) {
    SCOPED_TRACE(c.status ? c.status : "404");
    ConfigHome home;
    DeviceRecord legacy = placeLegacy(home, c.status ? c.status : "active");
    // The device is first added as active and then hidden, because its number and profile are
    // needed to write the older file.
    if (!c.status) portal->setDeviceMissing(legacy.ID, true);
    portal->clearRequests();

    auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(device->Path, home.accountFile());
    EXPECT_EQ(exists(home.legacyFile()), c.legacyKept);
    if (c.legacyKept) {
      EXPECT_EQ(readFile(home.legacyFile()), legacy.Profile);
    }
    // Moving and enrolling exclude each other: a moved device must not be registered a second
    // time.
    EXPECT_EQ(enrolled(), !c.moved);
    if (c.moved) {
      EXPECT_EQ(device->ID, legacy.ID);
      EXPECT_EQ(readFile(home.accountFile()), legacy.Profile);
    } else {
      EXPECT_NE(device->ID, legacy.ID);
      EXPECT_EQ(readFile(home.accountFile()), portal->device(device->ID)->Profile);
    }
    EXPECT_EQ(modeOf(home.accountFile()), 0600u);
    // The move's check and the check of the profile returned share one fetch.
    const auto lines = requestLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("GET /api/servers/profile-trust")), 1);
  }
}

TEST_F(DeviceStore, LeavesAnUnconfirmedOlderProfileWhereItIs) {
  struct Case {
    const char* name;
    // Run after the older file is in place, because several rows need the device number the portal
    // has just given out.
    std::function<void(const DeviceRecord&)> setup;
    std::function<std::string(const DeviceRecord&)> want;
    // The default lets the other rows leave this out; only the first one places a device that
    // belongs to lab-2.
    const char* legacyServer = kServer;
  };
  const std::vector<Case> cases{
      {"reported for another server", [](const DeviceRecord&) {},
       [](const DeviceRecord&) { return "previous device does not match this server"; }, "lab-2"},
      {"reported with another number",
       [&](const DeviceRecord& d) {
         // The reply is sound apart from its number, one above the device asked about: for device
         // 4 it would report 5.
         portal->script("GET", "/api/my/devices/" + std::to_string(d.ID),
                        ScriptedReply{.Body = R"({"id":)" + std::to_string(d.ID + 1) +
                                              R"(,"server_id":"office-1","status":"active"})"});
       },
       [](const DeviceRecord&) { return "previous device does not match this server"; }},
      {"pending", [&](const DeviceRecord& d) { portal->setDeviceStatus(d.ID, "pending"); },
       [](const DeviceRecord&) { return "previous device is unavailable"; }},
      {"status in another case", [&](const DeviceRecord& d) { portal->setDeviceStatus(d.ID, "Active"); },
       [](const DeviceRecord&) { return "previous device is unavailable"; }},
      {"lookup fails",
       [&](const DeviceRecord& d) {
         portal->script("GET", "/api/my/devices/" + std::to_string(d.ID),
                        ScriptedReply{.Status = 500, .Body = R"({"error":"database down"})"});
       },
       [](const DeviceRecord& d) {
         return "cannot verify previous device owner: /api/my/devices/" + std::to_string(d.ID) + ": database down";
       }},
      {"not in the current catalog",
       [&](const DeviceRecord&) {
         // The portal still reports the device as active for office-1; just the server name in the
         // catalog differs, so this row gets past the ownership check and fails on the profile
         // itself.
         auto servers = portalServers();
         servers[0].ServerCN = "vpn-other.example";
         portal->setServers(servers);
       },
       [](const DeviceRecord&) { return "profile is not issued for an approved Pelmar server"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigHome home;
    DeviceRecord legacy = placeLegacy(home, "active", c.legacyServer);
    c.setup(legacy);
    portal->clearRequests();

    auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().text(), c.want(legacy));
    // In each row the older file must survive unchanged, with no account file and no new device,
    // so that a later attempt starts from the same state.
    EXPECT_EQ(readFile(home.legacyFile()), legacy.Profile);
    EXPECT_FALSE(exists(home.accountFile()));
    EXPECT_FALSE(enrolled());
    // The portal is shared by all rows, so a script or catalog left over from one would decide the
    // outcome of the next.
    portal->clearScripts();
    portal->setServers(portalServers());
  }
}

TEST_F(DeviceStore, OlderProfileWithoutAValidDeviceLineIsNotLookedUp) {
  ConfigHome home;
  DeviceRecord legacy = placeLegacy(home, "active");
  std::string bad = legacy.Profile;
  const std::string line = "# Device: device-" + std::to_string(legacy.ID) + "\n";
  // Puts two zeros before the number, so device-4 becomes device-004, which savedDeviceID refuses.
  // The search includes the newline to match the full line; if it were not found, replace would
  // throw and the test would fail.
  bad.replace(bad.find(line), line.size(), "# Device: device-00" + std::to_string(legacy.ID) + "\n");
  writeFile(home.legacyFile(), bad, 0600);
  portal->clearRequests();

  auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "saved device identity is invalid");
  EXPECT_EQ(readFile(home.legacyFile()), bad);
  // The number is read from the file before the portal is asked, so a bad line ends the call with
  // no request at all.
  EXPECT_EQ(requestLines(), std::vector<std::string>{});
}

TEST_F(DeviceStore, MoveNeverReplacesAnExistingTarget) {
  ConfigHome home;
  DeviceRecord legacy = placeLegacy(home, "active");
  ::mkdir((home.profilesDir() + "/alice").c_str(), 0700);
  // Number 99 makes this profile differ from the older one, so an overwrite would show up in the
  // contents.
  const std::string current = issue(99);
  writeFile(home.accountFile(), current, 0600);

  // Called directly with the target already present. An occupied target counts as success, not as
  // an error, and both files are left alone.
  auto moved = migrateLegacyDevice(session, kServer, home.accountFile(), home.envOn(testClock));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(readFile(home.accountFile()), current);
  EXPECT_EQ(readFile(home.legacyFile()), legacy.Profile);
}

TEST_F(DeviceStore, FailedRemovalOfTheOlderFileUndoesTheMove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory immutable";
  ConfigHome home;
  DeviceRecord legacy = placeLegacy(home, "active");
  ::mkdir((home.profilesDir() + "/alice").c_str(), 0700);
  // An immutable profiles/ lets the link into profiles/alice/ succeed and the
  // removal of profiles/office-1.ovpn fail.
  auto chattr = [&](const char* flag) {
    // Returns chattr's exit status, where 0 means that the flag was changed.
    return testing::runProcess("/usr/bin/chattr", {flag, home.profilesDir()}, {.env = testing::baseEnv()}).status;
  };
  if (chattr("+i") != 0) GTEST_SKIP() << "the file system does not support immutable directories";
  auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  // Lifted before any other check, since a fatal failure above this would leave a directory whose
  // entries cannot be removed.
  ASSERT_EQ(chattr("-i"), 0);

  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "previous device migration failed to remove old key: remove " + home.legacyFile() +
                                       ": Operation not permitted");
  EXPECT_EQ(readFile(home.legacyFile()), legacy.Profile);
  // The link already made in alice/ has to be taken back; otherwise the same device would be left
  // saved in both places.
  EXPECT_FALSE(exists(home.accountFile()));
  EXPECT_FALSE(enrolled());
}

TEST_F(DeviceStore, AcceptsOnlyAGrantForThisDeviceAndServerWithTimeLeft) {
  // Read once and used for both the expiry and the fake clock, so the time left is exactly the
  // row's value however slowly the test runs.
  const Time now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::int64_t deviceID;
    std::string server;
    size_t length;
    std::chrono::nanoseconds left;
    bool accepted;
  };
  // The limit is strict: 5s is refused and 5s plus one nanosecond is accepted. The grant must have
  // exactly 43 bytes, so one fewer and one more are both refused.
  for (const Case& c : std::initializer_list<Case>{
           {"six seconds left", 7, kServer, 43, 6s, true},
           {"just over five seconds", 7, kServer, 43, 5s + 1ns, true},
           {"exactly five seconds", 7, kServer, 43, 5s, false},
           {"already expired", 7, kServer, 43, -1s, false},
           {"42 bytes", 7, kServer, 42, 6s, false},
           {"44 bytes", 7, kServer, 44, 6s, false},
           {"another device", 8, kServer, 43, 6s, false},
           {"another server", 7, "lab-2", 43, 6s, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string value(c.length, 'g');
    // The request always asks for device 7, while the reply carries the row's number and server;
    // that is how the last two rows create a mismatch.
    portal->script(
        "POST", "/api/devices/7/grant",
        ScriptedReply{.Body = encodeJson(ConnectionGrant{Secret(value), c.server, c.deviceID, now + c.left})});
    testing::FakeClock clock(now);
    auto grant = grantForDevice(session, 7, kServer, clock);
    if (c.accepted) {
      ASSERT_TRUE(grant) << grant.error().text();
      EXPECT_EQ(grant->str(), value);
    } else {
      ASSERT_FALSE(grant);
      EXPECT_EQ(grant.error().text(), "portal returned an invalid connection grant");
    }
  }
  // A refusal keeps the portal's text; a refused or unknown device gets the
  // next step on a line of its own.
  // That line is marked as the device's refusal, which no retry can change.
  const struct {
    int status;
    const char* error;
    const char* want;
    const char* step;  // the line marked kDeviceRefused; none for a passing failure
  } refusals[] = {
      {403, "device is revoked",
       "/api/devices/7/grant: device is revoked\nthe portal refuses connections for this computer's device for "
       "office-1 (revoked or not approved); contact your administrator",
       "the portal refuses connections for this computer's device for office-1 (revoked or not approved); contact "
       "your administrator"},
      {404, "device not found",
       "/api/devices/7/grant: device not found\nthe portal no longer knows this computer's device for office-1; "
       "run: pelmar remove-device office-1, then connect again",
       "the portal no longer knows this computer's device for office-1; run: pelmar remove-device office-1, then "
       "connect again"},
      {500, "grant store down", "/api/devices/7/grant: grant store down", nullptr},
      {401, "sign in first",
       "/api/devices/7/grant: sign in first\nthe portal has ended this session; sign in again with: pelmar login",
       nullptr},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.status);
    portal->script("POST", "/api/devices/7/grant",
                   ScriptedReply{.Status = r.status, .Body = std::string(R"({"error":")") + r.error + "\"}"});
    auto refused = grantForDevice(session, 7, kServer, testClock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), r.want);
    // The coded part holds just the advice line, while the full text has the portal's message
    // above it. The 401 row also has a second line but carries no such code, so the code cannot be
    // judged from the number of lines.
    const Error* step = refused.error().coded(ErrorCode::kDeviceRefused);
    if (r.step == nullptr) {
      EXPECT_EQ(step, nullptr);
    } else {
      ASSERT_NE(step, nullptr);
      EXPECT_EQ(step->text(), r.step);
    }
  }
}

// Uses unscripted replies throughout: the portal itself recognises the grant and ties it to the
// device enrolled a moment before.
TEST_F(DeviceStore, GrantIsTheOneThePortalIssued) {
  ConfigHome home;
  auto device = deviceForServer(session, kServer, home.envOn(testClock), testHost);
  ASSERT_TRUE(device) << device.error().text();
  portal->clearRequests();
  auto grant = grantForDevice(session, device->ID, kServer, testClock);
  ASSERT_TRUE(grant) << grant.error().text();
  auto record = portal->checkGrant(grant->view());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DeviceID, device->ID);
  EXPECT_EQ(record->ServerID, kServer);
  ASSERT_EQ(portal->requests().size(), 1u);
  EXPECT_EQ(portal->requests()[0].Path, "/api/devices/" + std::to_string(device->ID) + "/grant");
  // The body is an empty object, so the path alone tells the portal which device is meant.
  EXPECT_EQ(portal->requests()[0].Body, "{}");
}

}  // namespace
}  // namespace pelmar
