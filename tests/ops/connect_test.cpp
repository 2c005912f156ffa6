// The connect flow against the in-process development portal, a fake helper
// launch that starts a fake OpenVPN management interface, and a clock that
// does not sleep: every refusal and error in the flow's order, and what each
// leaves behind.
#include "ops/connect.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "devportal.h"
#include "ops/device_store.h"
#include "ops/helper_launch.h"
#include "portal/portal_fixture.h"
#include "support/fake_clock.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using devportal::ScriptedReply;
using ::testing::ElementsAre;
using testing::exists;
using testing::FakeClock;
using testing::ManagementOptions;
using testing::ManagementServer;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kTrustPath = "/api/servers/profile-trust";

// Records every step; a test may act when a step begins, to change the world
// between two steps of the flow.
// Safe from the flow's progress ticker, which steps from its own thread.
class RecordingProgress final : public Progress {
 public:
  // The hook is copied under the lock but run after its release, because a hook may take long or
  // use this object again and mu_ is not recursive. The step is recorded first, so a hook already
  // finds its own step in the list.
  void step(std::string_view text) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      steps.emplace_back(text);
      if (auto found = hooks.find(std::string(text)); found != hooks.end()) hook = found->second;
    }
    shown_.notify_all();
    if (hook) hook();
  }
  // Recorded as an entry of its own, not by emptying the list, so tests can check that the
  // progress line was erased and when.
  void clear() override {
    std::lock_guard lock(mu_);
    steps.emplace_back("(cleared)");
  }
  // Waits (at most 10 s) until this step has been shown.
  bool waitFor(const std::string& text) {
    // The search covers the whole history, so a step shown before this call counts as well. The
    // result is false when the ten seconds run out.
    std::unique_lock lock(mu_);
    return shown_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(steps.begin(), steps.end(), text) != steps.end(); });
  }
  // Tests read this without the lock, which is sound only after the flow has returned and its
  // ticker has ended.
  std::vector<std::string> steps;
  // Keyed by the exact step text, ellipsis character included: a key that differs in one character
  // is not found and its hook does not run. Entries must be in place before the flow starts, since
  // tests add them without the lock.
  std::map<std::string, std::function<void()>> hooks;

 private:
  std::mutex mu_;
  std::condition_variable shown_;
};

// What the flow handed to the helper.
struct LaunchCall {
  // The strings are copies because the launch receives views that need not outlive the call.
  std::string profile;
  std::string username;
  std::string grant;
  std::string serverID;
  std::int64_t deviceID = 0;
};

// Runs connectTunnel with its surroundings replaced. The portal runs in the process, the launch
// and the preflight are functions that record their calls and fail on request, and env ties the
// configuration directory to a temporary home and the time to a fake clock. State stays between
// calls of connect within one test, so a test that connects twice has to clear what it wants to
// count afresh.
class ConnectFlow : public testing::PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    // Two servers are offered, so a test must name one unless it shortens the list first.
    portal->setServers({{"office-1", "Office VPN", "127.0.0.1", 1194, "vpn-office-1.example"},
                        {"lab-2", "Lab VPN", "127.0.0.1", 1195, "vpn-lab-2.example"}});
    session = {portal->origin(), "alice", Secret(cookie), std::chrono::system_clock::now() + 1h};
  }

  // The helper's part, faked: a management interface that reports these states.
  HelperLaunch fakeLaunch() {
    // The function captures this and so must not outlive the fixture. Its order matters to the
    // tests: the call is recorded first, so a launch that then fails is still counted;
    // duringLaunch runs next, while the flow is waiting; and only a launch without an error starts
    // a management server.
    return [this](const TrustedProfile& profile, const ClientSession& s, std::string_view grant,
                  std::string_view serverID) -> Result<TunnelState> {
      launches.push_back({std::string(profile.bytes()), s.Username, std::string(grant), std::string(serverID),
                          profile.checked().DeviceID});
      if (duringLaunch) duringLaunch();
      if (launchError) return fail(*launchError);
      // Kept in the fixture because the flow polls this server after the launch has returned, and
      // tests compare its port and password with the saved record.
      management = std::make_unique<ManagementServer>(managementOptions);
      return TunnelState(std::string(serverID), management->port(), Secret(management->password()));
    };
  }
  Result<void> connect(std::string_view requested) {
    return connectTunnel(session, requested, out,
                         {.env = env, .launch = fakeLaunch(), .preflight = preflight, .progress = progress});
  }

  std::string configFile(const std::string& name) const { return home / ("pelmar/" + name); }
  std::string profileFile(const std::string& server) const { return configFile("profiles/alice/" + server + ".ovpn"); }
  // Leaves a record as an earlier connect would have. What listens on the port, if anything,
  // decides whether the flow sees a running, a finished or an unverifiable tunnel.
  void saveRecord(const std::string& server, std::int64_t port, const std::string& secret) {
    ASSERT_TRUE(saveTunnelState(env, TunnelState(server, port, Secret(secret))));
  }
  // Method and path in order of arrival, which lets a test pin both the order of the portal calls
  // and the absence of further ones.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : portal->requests())
      lines.push_back(r.Method + " " + r.Path);
    return lines;
  }
  // Enrols this computer for a server ahead of the test and forgets the requests.
  StoredDevice enrol(const char* server) {
    // Enrolment goes through the same device store as the flow, so the flow later finds the
    // profile where it looks for it and takes the path for a known device.
    auto d = deviceForServer(session, server, env);
    EXPECT_TRUE(d) << d.error().text();
    portal->clearRequests();
    return std::move(d.value());
  }

  TempDir home;
  ClientSession session;
  FakeClock clock;
  // Members are initialised in the order of their declaration, so home and clock must stay above
  // env, which is built from them.
  const Env env = testing::testEnv(clock, home.path());
  RecordingProgress progress;
  std::ostringstream out;
  ManagementOptions managementOptions;
  std::unique_ptr<ManagementServer> management;
  std::vector<LaunchCall> launches;
  std::optional<std::string> launchError;
  std::function<void()> duringLaunch;
  // The preflight's calls ("enrolling" or "stored") and its answer.
  std::vector<std::string> preflights;
  std::optional<std::string> preflightError;
  // The error is looked up at each call, so a test can refuse one connect and allow the next. The
  // call is noted before the refusal, so a refused preflight is listed too.
  HelperPreflight preflight = [this](bool enrolling) -> Result<void> {
    preflights.push_back(enrolling ? "enrolling" : "stored");
    if (preflightError) return fail(*preflightError);
    return {};
  };
};

// The helper's preflight runs after the server is chosen and before any device
// work: a refusal enrols nothing, asks for no grant and starts nothing.
TEST_F(ConnectFlow, APreflightRefusalComesBeforeAnyDeviceWork) {
  preflightError = std::string(kHelperNeedsNewLogin);
  auto r = connect("office-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kHelperNeedsNewLogin);
  // No profile is stored yet, so the preflight is told that this connect would enrol.
  EXPECT_EQ(preflights, std::vector<std::string>{"enrolling"});
  EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /api/servers"});
  EXPECT_FALSE(testing::exists(profileFile("office-1")));
  EXPECT_TRUE(launches.empty());

  preflightError.reset();
  // With a profile stored beforehand the same connect asks the preflight about a known device, and
  // the launch follows.
  enrol("office-1");
  preflights.clear();
  ASSERT_TRUE(connect("office-1"));
  EXPECT_EQ(preflights, std::vector<std::string>{"stored"});
  EXPECT_EQ(launches.size(), 1u);
}

TEST(SelectServer, ChoosesByTheRules) {
  const std::vector<ServerChoice> two{{"office-1", "Office"}, {"lab-2", "Lab"}};
  struct Case {
    const char* name;
    std::vector<ServerChoice> servers;
    const char* requested;
    const char* want;  // the chosen server's name, or the error
    bool ok;
  };
  // An empty request takes the single server on offer whatever its ID looks like; with none or
  // several it is an error. A named request must equal an offered ID byte for byte and also fit
  // the pattern, so "1office" is refused although the portal offers it, while "Office 1" passes
  // because nobody had to name it.
  for (const Case& c : std::initializer_list<Case>{
           {"the only server, unnamed", {{"office-1", "Office"}}, "", "Office", true},
           {"the only server skips the pattern", {{"Office 1", "Odd"}}, "", "Odd", true},
           {"named", two, "lab-2", "Lab", true},
           {"duplicates take the first", {{"lab-2", "First"}, {"lab-2", "Second"}}, "lab-2", "First", true},
           {"none offered", {}, "", "choose a server: pelmar connect SERVER_ID", false},
           {"two offered, none named", two, "", "choose a server: pelmar connect SERVER_ID", false},
           {"letter case differs", two, "Office-1", "server is not available to this account", false},
           {"not offered", {{"office-1", "Office"}}, "lab-2", "server is not available to this account", false},
           {"offered but fails the pattern",
            {{"1office", "Digit"}},
            "1office",
            "server is not available to this account",
            false},
           {"named, one offered that fails the pattern",
            {{"Office", "Odd"}},
            "Office",
            "server is not available to this account",
            false},
       }) {
    SCOPED_TRACE(c.name);
    auto chosen = selectServer(c.servers, c.requested);
    if (c.ok) {
      ASSERT_TRUE(chosen) << chosen.error().text();
      // The name is compared, not the ID, because the two duplicates share the ID and only the
      // name tells which of them was taken.
      EXPECT_EQ(chosen->Name, c.want);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), c.want);
    }
  }
}

TEST_F(ConnectFlow, ConnectsToTheOnlyServerWithoutNamingIt) {
  portal->setServers({{"office-1", "Office VPN", "127.0.0.1", 1194, "vpn-office-1.example"}});
  ASSERT_TRUE(connect("")) << out.str();
  EXPECT_EQ(out.str(), "Connected to Office VPN.\n");

  // The helper got exactly the stored bytes, a live grant for this device and
  // server, and the device number from the profile's device line.
  ASSERT_EQ(launches.size(), 1u);
  const LaunchCall& call = launches[0];
  EXPECT_EQ(call.profile, readFile(profileFile("office-1")));
  EXPECT_EQ(call.username, "alice");
  EXPECT_EQ(call.serverID, "office-1");
  // Read from the profile text itself, so the number the launch got from the checked profile is
  // compared with an independent reading.
  auto id = savedDeviceID(call.profile);
  ASSERT_TRUE(id);
  EXPECT_EQ(call.deviceID, *id);
  // The portal is asked about the grant, so a string that merely has the right form would not
  // pass.
  auto grant = portal->checkGrant(call.grant);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->DeviceID, *id);
  EXPECT_EQ(grant->ServerID, "office-1");

  // One catalog fetch: the check of the enrolled profile, whose bytes are the ones handed over.
  EXPECT_THAT(requestLines(), ElementsAre("GET /api/servers", "POST /api/devices", "GET /api/servers/profile-trust",
                                          "POST /api/devices/" + std::to_string(*id) + "/grant"));
  // The record is compared as exact text, field order and spacing included, with the port and
  // password that the launch returned.
  EXPECT_EQ(readFile(configFile("tunnel.json")), R"({"server_id":"office-1","port":)" +
                                                     std::to_string(management->port()) + R"(,"secret":")" +
                                                     management->password() + R"("})");
  EXPECT_EQ(modeOf(configFile("tunnel.json")), 0600u);
  EXPECT_THAT(progress.steps,
              ElementsAre("Checking the tunnel…", "Fetching the server list…", "Enrolling this computer…",
                          "Requesting a connection grant…", "Checking the profile…", "Starting OpenVPN…",
                          "Waiting for the tunnel… 0 s", "(cleared)"));
  // The fake interface reports a connection at the first poll, so there was nothing to wait for
  // between polls.
  EXPECT_TRUE(clock.sleeps().empty());
}

// The helper may wait 25 s for a silent server: while it runs, the step shows
// the seconds so far.
TEST_F(ConnectFlow, TheStartingStepCountsTheSecondsOfTheLaunch) {
  bool ticked = false;
  // Holds the launch open until the ticker has shown one second. If the ticker stays silent,
  // ticked is false after the ten-second limit and the test fails instead of hanging.
  duringLaunch = [&] { ticked = progress.waitFor("Starting OpenVPN\u2026 1 s"); };
  ASSERT_TRUE(connect("office-1"));
  EXPECT_TRUE(ticked);
  const auto starting = std::find(progress.steps.begin(), progress.steps.end(), "Starting OpenVPN\u2026");
  ASSERT_NE(starting, progress.steps.end());
  // The bare step stands for second zero, so the count begins at 1, whereas the wait for the
  // tunnel shows its zero.
  EXPECT_EQ(*(starting + 1), "Starting OpenVPN\u2026 1 s");
  // The count ends with the launch: after it, only the wait for the tunnel.
  const auto waiting = std::find(starting, progress.steps.end(), "Waiting for the tunnel\u2026 0 s");
  ASSERT_NE(waiting, progress.steps.end());
  for (auto step = waiting; step != progress.steps.end(); ++step)
    EXPECT_FALSE(step->starts_with("Starting"));
  EXPECT_EQ(progress.steps.back(), "(cleared)");
}

// A hostile portal's server name cannot retitle the terminal or forge a line.
TEST_F(ConnectFlow, PrintsTheServerNameWithoutControlCharacters) {
  portal->setServers({{"office-1", "Office\x1b]0;owned\x07\nVPN", "127.0.0.1", 1194, "vpn-office-1.example"}});
  ASSERT_TRUE(connect("")) << out.str();
  // Three control characters give three replacement characters: the escape before the bracket,
  // then the bell and the line break side by side. The result stays on one line.
  EXPECT_EQ(out.str(), "Connected to Office\uFFFD]0;owned\uFFFD\uFFFDVPN.\n");
}

TEST_F(ConnectFlow, ReusesTheDeviceAndReplacesTheRecordOfAnExitedTunnel) {
  const StoredDevice device = enrol("lab-2");
  ManagementOptions exited;
  // The old interface still answers, but a tunnel that reports EXITING counts as ended, so the
  // connect goes ahead.
  exited.stateWords = {"EXITING"};
  ManagementServer old(exited);
  saveRecord("office-1", old.port(), old.password());

  ASSERT_TRUE(connect("lab-2")) << out.str();
  EXPECT_EQ(out.str(), "Connected to Lab VPN.\n");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].deviceID, device.ID);
  // The first two steps are the tunnel check and the server list; the third names a check, not an
  // enrolment, because this device was stored beforehand.
  EXPECT_EQ(progress.steps.at(2), "Checking this computer's device…");
  auto record = loadTunnelState(env);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ServerID, "lab-2");
  EXPECT_EQ(record->Port, management->port());
  EXPECT_TRUE(old.commands() == std::vector<std::string>{"state"});  // the old tunnel is not touched
}

// Nothing listens on the recorded port any more (OpenVPN ended, or the
// computer restarted): that tunnel is disconnected, and the connect replaces
// its record without a disconnect first.
TEST_F(ConnectFlow, ReplacesTheRecordOfATunnelWhosePortRefuses) {
  // The record itself is sound and only its port is dead. That differs from a record that cannot
  // be read, which makes the flow refuse.
  saveRecord("office-1", testing::refusedLoopbackPort(), std::string(43, 's'));
  ASSERT_TRUE(connect("lab-2")) << out.str();
  EXPECT_EQ(out.str(), "Connected to Lab VPN.\n");
  ASSERT_EQ(launches.size(), 1u);
  auto record = loadTunnelState(env);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ServerID, "lab-2");
  EXPECT_EQ(record->Port, management->port());
}

TEST_F(ConnectFlow, RefusesWhileARecordedTunnelRunsOrCannotBeVerified) {
  struct Case {
    const char* name;
    ManagementOptions options;
    std::string want;
  };
  ManagementOptions connecting, stateless;
  // WAIT is one of the states OpenVPN passes through before it is connected, and it blocks a
  // second connect just as a finished connection does.
  connecting.stateWords = {"WAIT"};
  // A complete reply that holds no state line. Whether a tunnel runs cannot be told from it, so
  // the flow refuses and does not risk a second tunnel beside the first.
  stateless.reply = "END\r\n";
  for (const Case& c : std::initializer_list<Case>{
           {"connected", {}, "already connected to office-1; disconnect or switch first"},
           {"connecting", connecting, "already connecting to office-1; disconnect or switch first"},
           {"no known state", stateless, "existing VPN state cannot be verified: VPN did not report a known state"},
       }) {
    SCOPED_TRACE(c.name);
    ManagementServer running(c.options);
    saveRecord("office-1", running.port(), running.password());
    // Kept as text to show that a refusal does not rewrite the record, through which the running
    // tunnel can still be disconnected.
    const std::string record = readFile(configFile("tunnel.json"));
    auto connected = connect("lab-2");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.want);
    EXPECT_TRUE(running.commands() == std::vector<std::string>{"state"});
    EXPECT_EQ(readFile(configFile("tunnel.json")), record);
  }

  // A record that does not load.
  writeFile(configFile("tunnel.json"),
            R"({"server_id":"office-1","port":80,"secret":")" + std::string(43, 's') + "\"}");
  // The stored text is well-formed JSON, but the loader does not accept a record with port 80. A
  // record in doubt is treated like a running tunnel, not like a missing one.
  auto connected = connect("lab-2");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "existing VPN state cannot be verified: invalid local tunnel state");

  // Checked once for all the cases above: the tunnel check comes before the first portal request,
  // so none of these refusals reached the portal.
  EXPECT_TRUE(portal->requests().empty());
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConnectFlow, RefusedChoiceDoesNoDeviceWork) {
  struct Case {
    const char* requested;
    std::vector<devportal::Server> servers;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", {}, "choose a server: pelmar connect SERVER_ID"},
           {"", {{"office-1", "Office VPN"}, {"lab-2", "Lab VPN"}}, "choose a server: pelmar connect SERVER_ID"},
           {"Office-1", {{"office-1", "Office VPN"}}, "server is not available to this account"},
           // The only server is taken unnamed; the device store refuses its ID.
           {"", {{"Office-1", "Office VPN"}}, "invalid server ID"},
       }) {
    SCOPED_TRACE(std::string(c.requested) + " / " + c.want);
    portal->setServers(c.servers);
    // The list of requests is emptied for each case, so the one line expected below belongs to
    // this case alone.
    portal->clearRequests();
    auto connected = connect(c.requested);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.want);
    EXPECT_THAT(requestLines(), ElementsAre("GET /api/servers"));
  }
  // Not even the directory for profiles is created when the choice of a server is refused.
  EXPECT_FALSE(exists(configFile("profiles")));
  EXPECT_FALSE(exists(configFile("tunnel.json")));
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(out.str(), "");
}

// Each step's failure ends the flow with its error unchanged: nothing is
// printed, no helper starts, no record is written, and an enrolled profile stays.
TEST_F(ConnectFlow, StepFailuresBeforeTheLaunchChangeNoTunnelState) {
  // The device is enrolled beforehand because the path of the grant request contains its number.
  // It also sends the flow down the path for a stored profile, whose check fetches the catalog.
  const StoredDevice device = enrol("office-1");
  const std::string grantPath = "/api/devices/" + std::to_string(device.ID) + "/grant";
  const std::string refusal = R"({"error":"portal is down"})";

  struct Case {
    const char* name;
    std::function<void()> setUp;  // before the flow starts
    std::string want;
  };
  const std::vector<Case> cases{
      {"server list",
       [&] {
         portal->script("GET", "/api/servers", {503, {}, refusal});
       },
       "/api/servers: portal is down"},
      {"device",
       [&] {
         // For a stored device the catalog fetch is the portal call of the device step, so failing
         // it makes that step fail.
         portal->script("GET", kTrustPath, {503, {}, refusal});
       },
       std::string(kTrustPath) + ": portal is down"},
      {"grant",
       [&] {
         // The status is 200 and only the content is bad, so this error comes from the client's
         // own check of the grant and not from the portal's text.
         portal->script("POST", grantPath, {200, {}, R"({"grant":"short","server_id":"office-1"})"});
       },
       "portal returned an invalid connection grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A script left over from the case before would stop the flow at an earlier step than the one
    // under test.
    portal->clearScripts();
    c.setUp();

    auto connected = connect("office-1");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.want);
    // The profile was stored before the failure and must survive it, so the next attempt need not
    // enrol again.
    EXPECT_TRUE(exists(device.Path));
  }
  EXPECT_TRUE(launches.empty());
  EXPECT_FALSE(exists(configFile("tunnel.json")));
  EXPECT_EQ(out.str(), "");
}

// The stored profile is checked once, against one catalog fetch; what changes
// after that check (the file, the catalog) does not reach the launch, which
// gets the checked bytes and their device number. The helper matches them
// against the catalog again on its side.
TEST_F(ConnectFlow, LaunchesTheBytesOfTheOneCheck) {
  const StoredDevice device = enrol("office-1");
  const std::string profile = readFile(device.Path);
  // A sound profile from the same authority that differs in the device number alone. It would pass
  // a parse, so the test can tell whether the flow read the file a second time.
  auto otherDevice = portal->vpnCA().issueProfile({"127.0.0.1", 1194, "vpn-office-1.example", device.ID + 1, {}});
  ASSERT_TRUE(otherDevice);
  // This step begins after the stored profile was checked and before the launch. The hook swaps
  // both the file and the catalog in that gap, while the flow waits for it to return.
  progress.hooks["Requesting a connection grant…"] = [&] {
    writeFile(device.Path, *otherDevice, 0600);
    portal->setServers({{"office-1", "Office VPN", "127.0.0.1", 1194, "vpn-moved.example"}});
  };

  ASSERT_TRUE(connect("office-1")) << out.str();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].profile, profile);
  EXPECT_EQ(launches[0].deviceID, device.ID);
  // A second profile-trust line here would mean that the catalog was fetched again after the
  // check.
  EXPECT_THAT(requestLines(), ElementsAre("GET /api/servers", "GET /api/servers/profile-trust",
                                          "POST /api/devices/" + std::to_string(device.ID) + "/grant"));
}

TEST_F(ConnectFlow, FailedLaunchLeavesNoRecord) {
  launchError = "Linux VPN helper could not start: exit status 1";
  auto connected = connect("office-1");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "Linux VPN helper could not start: exit status 1");
  // One call: a failed launch is not tried again. Without a port and password from the launch
  // there is nothing to record.
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_FALSE(exists(configFile("tunnel.json")));
  EXPECT_EQ(out.str(), "");
}

// Tests the end of the flow alone, from a launched tunnel onwards: saving the record, polling the
// management interface once a second and printing the result. It needs no portal or session,
// because finishConnect is given the tunnel state directly.
class FinishConnect : public ::testing::Test {
 protected:
  // By default progress is discarded, so the sink holds only the result. A test that wants to see
  // the order of both passes a progress object writing to the same stream.
  Result<void> finish(ManagementServer& server, std::ostream& sink, Progress& shown = noProgress()) {
    return finishConnect(TunnelState("office-1", server.port(), Secret(server.password())), {"office-1", "Office VPN"},
                         sink, env, shown);
  }
  // The words are reported one for each poll, and the last is repeated from then on. A single word
  // therefore describes a state that never changes.
  static ManagementOptions reporting(std::vector<std::string> words) {
    ManagementOptions o;
    o.stateWords = std::move(words);
    return o;
  }
  std::string recordPath() const { return home / "pelmar/tunnel.json"; }

  TempDir home;
  FakeClock clock;
  const Env env = testing::testEnv(clock, home.path());
};

TEST_F(FinishConnect, WaitsThroughEarlyDisconnectedAndErasesTheProgressLine) {
  // DISCONNECTED is tolerated on the first three polls, since OpenVPN may not have begun to
  // connect. The fourth poll is the first on which it would be final, and here it finds the
  // connection.
  ManagementServer server(reporting({"DISCONNECTED", "DISCONNECTED", "DISCONNECTED", "CONNECTED"}));
  std::ostringstream terminal;  // the progress line and the result on one stream show their order
  TerminalProgress shown(terminal);
  ASSERT_TRUE(finish(server, terminal, shown));
  // A progress line starts by returning to the first column and erasing the row, and ends with a
  // carriage return. The last erase has no text after it: it is the clearing step, which must come
  // before the result so that no remains of the longer line stay behind it.
  EXPECT_EQ(terminal.str(),
            "\r\x1b[KWaiting for the tunnel… 0 s\r\r\x1b[KWaiting for the tunnel… 1 s\r"
            "\r\x1b[KWaiting for the tunnel… 2 s\r\r\x1b[KWaiting for the tunnel… 3 s\r"
            "\r\x1b[KConnected to Office VPN.\n");
  // Four polls have three waits between them, and a successful poll is not followed by one.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(3, 1s));
  EXPECT_TRUE(exists(recordPath()));
}

TEST_F(FinishConnect, PollFailuresKeepTheRecordAndTheTunnel) {
  ManagementOptions stateless;
  // A reply without a state is polled again until the minute is over; it does not end the wait as
  // a late DISCONNECTED does.
  stateless.reply = "END\r\n";
  struct Case {
    const char* name;
    ManagementOptions options;
    const char* want;
    size_t polls;
  };
  // In the first case the polls read CONNECTING and then DISCONNECTED three times. The second and
  // third polls still fall within the tolerated start, so the flow gives up on the fourth.
  for (const Case& c : std::initializer_list<Case>{
           {"disconnected on the 4th poll", reporting({"CONNECTING", "DISCONNECTED"}),
            "VPN disconnected before it became ready", 4},
           {"connecting for a minute", reporting({"CONNECTING"}), "VPN did not report a connection within one minute",
            60},
           {"no known state for a minute", stateless, "VPN did not report a connection within one minute", 60},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one clock, so only the sleeps added by this case are compared.
    const size_t sleptBefore = clock.sleeps().size();
    ManagementServer server(c.options);
    std::ostringstream sink;
    auto finished = finish(server, sink);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text(), c.want);
    EXPECT_EQ(server.commands(), std::vector<std::string>(c.polls, "state"));  // no stop
    // Sixty polls are each followed by a sleep of one second, which makes up the minute. The
    // disconnected case returns straight from its fourth poll and so has slept three times.
    EXPECT_EQ(clock.sleeps().size() - sleptBefore, c.polls == 60 ? 60u : c.polls - 1);
    // The record stays because OpenVPN may still be running, and a later disconnect needs the port
    // and password in it.
    auto record = loadTunnelState(env);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Port, server.port());
    EXPECT_EQ(sink.str(), "");
  }
}

TEST_F(FinishConnect, FailedSaveStopsTheNewTunnel) {
  // The parent directory is made first so that the save can get as far as the record's own path.
  ASSERT_EQ(::mkdir((home / "pelmar").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(recordPath().c_str(), 0700), 0);  // a directory where the record belongs
  ManagementServer server;
  std::ostringstream sink;
  auto finished = finish(server, sink);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "unsafe existing Pelmar file");
  // No state query comes before the stop, which shows that the record is saved before the first
  // poll. A tunnel left running without a record could not be found again by a later disconnect.
  EXPECT_EQ(server.commands(), std::vector<std::string>{"signal SIGTERM"});
  EXPECT_EQ(sink.str(), "");
}

// pelmar connect and pelmar switch through the built binary.
class ConnectCommand : public ::testing::Test {
 protected:
  // The child finds its configuration through XDG_CONFIG_HOME, which names the same directory as
  // env. So it reads the records this process saves, and the test sees what the child removed.
  testing::ProcessResult pelmar(std::vector<std::string> args) {
    return testing::runProcess(testing::pelmarBinary(), args,
                               {.env = testing::baseEnv({"XDG_CONFIG_HOME=" + home.path()}), .input = ""});
  }
  void saveRecord(std::int64_t port, const std::string& secret) {
    ASSERT_TRUE(saveTunnelState(env, TunnelState("office-1", port, Secret(secret))));
  }
  std::string recordPath() const { return home / "pelmar/tunnel.json"; }

  TempDir home;
  FakeClock clock;
  const Env env = testing::testEnv(clock, home.path());
};

TEST_F(ConnectCommand, ErrorsGoToStandardErrorAlone) {
  const int refused = testing::refusedLoopbackPort();
  // Nobody has signed in under this temporary home, so a command that gets as far as reading the
  // session ends with this error.
  testing::ProcessResult r = pelmar({"connect", "office-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");

  // A record whose interface no longer answers is a disconnected tunnel:
  // status says so; a switch's stop counts the refused port as stopped,
  // clears the record and only then reads the session.
  saveRecord(refused, std::string(43, 's'));
  r = pelmar({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected \u00b7 office-1\n");
  EXPECT_EQ(r.err, "");
  r = pelmar({"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");
  // The connect got past the dead tunnel and failed at the session. The old record is still there
  // because only a new tunnel's record would have replaced it.
  EXPECT_TRUE(exists(recordPath()));
  r = pelmar({"switch", "lab-2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");
  EXPECT_FALSE(exists(recordPath()));
}

TEST_F(ConnectCommand, SwitchStopsTheTunnelBeforeReadingTheSession) {
  ManagementServer running;
  saveRecord(running.port(), running.password());
  const testing::ProcessResult r = pelmar({"switch", "lab-2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");
  // The stop is sent without asking for the state first. No session exists, so the switch ends
  // with the old tunnel stopped and no new one started.
  EXPECT_EQ(running.commands(), std::vector<std::string>{"signal SIGTERM"});
  EXPECT_FALSE(exists(recordPath()));
}

// Runs pelmar with standard error on a new pseudo-terminal; returns what
// appeared there (the terminal turns "\n" into "\r\n").
std::string stderrOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& envEntries) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  // Only standard error is the terminal. Input and output go to /dev/null, so nothing else can mix
  // into the text that is returned.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, slave, 2);
  ::posix_spawn_file_actions_addclose(&actions, master);
  const std::string path = testing::pelmarBinary();
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These arrays hold pointers into argvText and envText. Both must be complete before the first
  // pointer is taken, because a vector that grows moves its strings, and they must stay alive
  // until the spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : argvText)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = envEntries;
  for (auto& e : envText)
    envp.push_back(e.data());
  // posix_spawn finds the end of each array by its null pointer.
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The result is the error number itself, not -1 with errno, so zero means that the child exists.
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  // The parent's copy of the slave is closed before reading starts. While it stayed open the
  // master would have no end, and the read would block after the child had gone.
  std::string seen;
  if (spawned == 0) {
    char buf[512];
    ssize_t n;
    // Reading the master fails with EIO once the child has closed its side.
    while ((n = ::read(master, buf, sizeof buf)) > 0)
      seen.append(buf, static_cast<size_t>(n));
    // The child is waited for only after everything has been read: waiting first could hang on a
    // child blocked by a full terminal buffer.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  return seen;
}

TEST_F(ConnectCommand, ShowsProgressOnlyOnATerminalAndErasesItBeforeTheResult) {
  ManagementServer running;
  saveRecord(running.port(), running.password());
  // A session is in place, so a missing sign-in cannot be the error. The portal address need not
  // answer, because the running tunnel is found before the first request.
  ASSERT_TRUE(saveSession(
      env, {"http://127.0.0.1:8080", "alice", Secret(std::string(43, 'c')), std::chrono::system_clock::now() + 1h}));
  const auto childEnv = testing::baseEnv({"XDG_CONFIG_HOME=" + home.path(), "PELMAR_PORTAL=http://127.0.0.1:8080"});
  // The progress line is erased before the error is printed, so the terminal ends up with the
  // error alone.
  EXPECT_EQ(stderrOnTerminal({"connect", "lab-2"}, childEnv),
            "\r\x1b[KChecking the tunnel…\r\r\x1b[Kpelmar: already connected to office-1; disconnect or switch "
            "first\r\n");
  // The same command again, against the same tunnel: the refusal did not stop it. Standard error
  // is no terminal this time, so neither the progress text nor its control sequences appear.
  const testing::ProcessResult piped =
      testing::runProcess(testing::pelmarBinary(), {"connect", "lab-2"}, {.env = childEnv, .input = ""});
  EXPECT_EQ(piped.err, "pelmar: already connected to office-1; disconnect or switch first\n");
  EXPECT_EQ(piped.out, "");
}

}  // namespace
}  // namespace pelmar
