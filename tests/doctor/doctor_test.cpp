// `pelmar doctor` through the real binary: the checks of the user's own
// set-up (portal, session, tunnel record, controller, browser manifests), each
// as it passes and as it fails with its next step. The machine-wide checks
// (installed program, OpenVPN, sudo) run in the sandbox (doctor_e2e_test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"
#include "base/unique_fd.h"
#include "devportal.h"
#include "support/fake_controller.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::baseEnv;
using testing::FakeController;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::pelmarBinary;
using testing::runProcess;

// Runs the pelmar binary as a child process on a temporary home directory and compares single
// lines of what it prints. The fixture starts a development portal and makes the configuration
// directory; the tests then write session, tunnel, manifest and profile files there, or start a
// fake controller or management server, and call doctor() to see the findings these lead to.
// Within one test the files stay from run to run, so later expectations rest on what earlier steps
// left behind. finding() picks out one line by its opening words, so the order of the checks does
// not matter.
constexpr const char* kCookie = "COOKIEcookieCOOKIEcookieCOOKIEcookieCOOKIE1";

// The finding that begins with `start` after its mark, or "" when none does.
std::string finding(const std::string& out, const std::string& start) {
  size_t pos = 0;
  while (pos < out.size()) {
    // On a last line without a newline, end is npos and substr stops at the end of the text.
    const size_t end = out.find('\n', pos);
    const std::string line = out.substr(pos, end - pos);
    const size_t space = line.find(' ');
    // The mark is skipped by looking for the first space, because it may take several bytes: in "✓
    // No tunnel is recorded" it takes three, so the comparison starts at byte 4. Only the start of
    // the line has to match, and the first such line wins, so start must be long enough to tell
    // two findings apart.
    if (space != std::string::npos && line.compare(space + 1, start.size(), start) == 0) return line;
    // Without this stop, npos + 1 would wrap to 0 and the search would begin again at the first
    // line.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // Port 0 in the zeroed address lets the kernel choose a free port. The socket is bound but never
  // listens, so a connection to that port is refused.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 9;
  // Back to host byte order, since callers write the number in decimal into URLs and JSON.
  return ntohs(addr.sin_port);
}

// GoogleTest builds a new fixture for each test, so no test sees another's files, sessions or
// devices.
class Doctor : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use portal without
  // checking it.
  void SetUp() override {
    devportal::Options options;
    options.Accounts = {{"alice", "pw"}};
    auto started = devportal::DevPortal::start(options);
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
    // mkdir makes one level at a time, so .config has to come before config().
    ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(config().c_str(), 0700), 0);
  }
  std::string config() const { return home / ".config/pelmar"; }
  // Each call starts a new process, which sees the files as they are at that moment. An empty
  // origin means the fixture's portal; another one changes only PELMAR_PORTAL, while session.json
  // still names the fixture's portal.
  testing::ProcessResult doctor(const std::string& origin = "") {
    return runProcess(
        pelmarBinary(), {"doctor"},
        {.env = baseEnv({"HOME=" + home.path(), "PELMAR_PORTAL=" + (origin.empty() ? portal->origin() : origin)})});
  }
  // The values go into the JSON unescaped, so a cookie must hold no quotes or backslashes. The
  // default cookie was not issued by the portal; a test that needs a session the portal knows
  // passes one from createSession.
  void saveSession(std::chrono::system_clock::time_point expires, const std::string& cookie = kCookie) {
    testing::writeFile(config() + "/session.json",
                       R"({"origin":")" + portal->origin() + R"(","username":"alice","cookie":")" + cookie +
                           R"(","expires_at":")" + formatRFC3339(expires) + "\"}",
                       0600);
  }
  // The record is for vpn-one in every case, which is why the expected findings name that server.
  // The port and secret are those of a management interface; the secret is not escaped either.
  void saveTunnel(int port, const std::string& secret) {
    testing::writeFile(config() + "/tunnel.json",
                       R"({"server_id":"vpn-one","port":)" + std::to_string(port) + R"(,"secret":")" + secret + "\"}",
                       0600);
  }

  testing::TempDir home;
  // Null until SetUp has run. Declared after home, so it is destroyed before the directory is.
  std::unique_ptr<devportal::DevPortal> portal;
};

TEST_F(Doctor, FailuresNameTheirNextStep) {
  // An existing profile directory is enough to make the doctor look for that browser's manifest.
  ASSERT_EQ(::mkdir((home / ".config/chromium").c_str(), 0700), 0);
  auto r = doctor();
  EXPECT_EQ(r.status, 1);
  // The number stays open because the machine-wide checks depend on the computer. The pattern has
  // to match all of standard error, so any other message there fails the test.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("pelmar: [0-9]+ checks failed\n"));
  EXPECT_EQ(finding(r.out, "Sign in"), "\u2717 Sign in first with: pelmar login");
  // Having no tunnel is a pass, even in a run that ends with status 1.
  EXPECT_EQ(finding(r.out, "No tunnel"), "\u2713 No tunnel is recorded");
  EXPECT_EQ(finding(r.out, "The controller"),
            "\u2717 The controller (pelmar agent) is not running; start it with: systemctl --user enable --now "
            "pelmar-agent.service");
  EXPECT_EQ(finding(r.out, "Chromium"), "\u2717 Chromium has no Pelmar native host manifest (" + home.path() +
                                            "/.config/chromium/NativeMessagingHosts/com.pelmar.access.json); run: "
                                            "browser-bridge --install EXTENSION_ID");
  EXPECT_EQ(finding(r.out, "Chrome "), "");  // no Chrome profile, nothing to say about Chrome

  // Expired session, stale tunnel record, unreachable portal.
  saveSession(std::chrono::system_clock::now() - std::chrono::minutes(1));
  // A well-formed record whose port refuses connections. It stays in place through both fake
  // controllers below.
  saveTunnel(closedPort(), std::string(43, 'p'));
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort());
  r = doctor(unreachable);
  EXPECT_EQ(r.status, 1);
  const std::string portalLine = finding(r.out, "Portal");
  // The reason in the middle depends on how the connection failed, so only the two ends of the
  // line are compared.
  EXPECT_THAT(portalLine, ::testing::StartsWith("\u2717 Portal " + unreachable + " is not reachable: GET " +
                                                unreachable + "/api/servers: "));
  EXPECT_THAT(portalLine,
              ::testing::EndsWith("; check the network connection and any proxy or firewall, then run: pelmar doctor"));
  // The portal cannot be reached in this run, so the verdict rests on expires_at in the file, one
  // minute in the past.
  EXPECT_EQ(finding(r.out, "Session"), "\u2717 Session expired; run: pelmar login");

  r = doctor();
  EXPECT_EQ(finding(r.out, "Session"), "\u2717 Session expired; run: pelmar login");
  EXPECT_EQ(finding(r.out, "The tunnel"),
            "\u2717 The tunnel record for vpn-one is stale: its OpenVPN has stopped; run: pelmar disconnect");

  // A session the portal does not know (ended there, or the portal was
  // rebuilt): the portal's word counts, not the local file.
  saveSession(std::chrono::system_clock::now() + std::chrono::minutes(90));
  // The file gives the session 90 more minutes, but its cookie is kCookie, which the portal never
  // issued.
  r = doctor();
  EXPECT_EQ(finding(r.out, "The portal"),
            "\u2717 The portal has ended the session of alice; sign in again with: pelmar login");

  // While the controller brings the tunnel back, the record is not stale.
  {
    // Every request gets this one canned reply. The block ends the controller's life before the
    // next one takes the same socket path.
    FakeController controller(config() + "/agent.sock",
                              R"({"version":1,"ok":true,"reconnect":{"server_id":"vpn-one","name":"VPN One",)"
                              R"("try":3,"next_in":5}})");
    r = doctor();
    EXPECT_EQ(finding(r.out, "The controller is"), "! The controller is reconnecting to VPN One (try 3, next in 5 s)");
    // The record still points at the closed port; only the controller's reconnect reply keeps it
    // from being called stale.
    EXPECT_EQ(finding(r.out, "The tunnel"), "");
    // The whole list is compared, so an added, dropped or reordered request fails here. None of
    // the three asks for a connect or disconnect.
    EXPECT_EQ(controller.requests(), (std::vector<std::string>{R"({"version":1,"action":"yield-management"})",
                                                               R"({"version":1,"action":"reconnect-state"})",
                                                               R"({"version":1,"action":"status"})"}));
  }

  // A controller that gave up says why; the record is stale all the same.
  {
    // The "stopped" text turns the warning into a failure and is printed after the colon; the try
    // and next_in values are then left out.
    FakeController controller(
        config() + "/agent.sock",
        R"({"version":1,"ok":true,"reconnect":{"server_id":"vpn-one","name":"VPN One",)"
        R"("try":1,"next_in":0,"stopped":"the portal refuses connections for this )"
        R"(computer's device for vpn-one (revoked or not approved); contact your administrator"}})");
    r = doctor();
    EXPECT_EQ(finding(r.out, "The controller could"),
              "\u2717 The controller could not reconnect to VPN One: the portal refuses connections for this "
              "computer's device for vpn-one (revoked or not approved); contact your administrator");
    EXPECT_EQ(finding(r.out, "The tunnel"),
              "\u2717 The tunnel record for vpn-one is stale: its OpenVPN has stopped; run: pelmar disconnect");
  }

  // OpenVPN on its way out answers with EXITING: stale as well.
  testing::ManagementServer exiting({.stateWords = {"EXITING"}});
  // This port does accept connections, so the finding comes from the state it reports and not from
  // a refused connection.
  saveTunnel(exiting.port(), exiting.password());
  r = doctor();
  EXPECT_EQ(finding(r.out, "The tunnel"),
            "\u2717 The tunnel record for vpn-one is stale: its OpenVPN has stopped; run: pelmar disconnect");

  // A manifest whose program is gone.
  testing::writeFile(home / ".config/chromium/NativeMessagingHosts/com.pelmar.access.json",
                     R"({"name":"com.pelmar.access","path":"/nonexistent/browser-bridge"})", 0600);
  // Unlike in the first run, the manifest exists now; it is the program it names that is missing.
  r = doctor();
  EXPECT_EQ(finding(r.out, "Chromium"),
            "\u2717 Chromium's native host manifest names /nonexistent/browser-bridge, which is not an executable "
            "program; run: browser-bridge --install EXTENSION_ID");
  // The checks read only: the stale record and the expired session are still there.
  EXPECT_TRUE(testing::exists(config() + "/tunnel.json"));
  // By now the file holds the unexpired session that the portal rejected; that does not remove it
  // either.
  EXPECT_TRUE(testing::exists(config() + "/session.json"));
}

// What the server pushed decides whether a tunnel outlives its first
// renegotiation; the doctor names the setting to change.
TEST_F(Doctor, NamesAServerThatPushesNoSessionToken) {
  // The portal does not know this cookie, which is no matter here: only the tunnel findings are
  // compared.
  saveSession(std::chrono::system_clock::now() + std::chrono::minutes(90));
  // The two replies differ only in the auth-tokenSESS_ID entry, so a change in the findings can
  // come from nothing else.
  const std::string withToken =
      "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ifconfig 10.8.0.2 255.255.255.0,peer-id 0,"
      "auth-tokenSESS_ID,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500";
  const std::string withoutToken =
      "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ifconfig 10.8.0.2 255.255.255.0,peer-id 0,"
      "cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500";
  {
    testing::ManagementServer server({.pushReply = withoutToken});
    saveTunnel(server.port(), server.password());
    const auto r = doctor();
    // The connection passes on its own line although the server's settings fail on the next.
    EXPECT_EQ(finding(r.out, "Tunnel"), "\u2713 Tunnel to vpn-one: OpenVPN reports connected");
    EXPECT_EQ(finding(r.out, "The VPN server"),
              "\u2717 The VPN server of vpn-one pushes no session token, so the tunnel ends at its first "
              "renegotiation; ask its operators to add auth-gen-token to the server (see Pelmar's operator guide)");
  }
  testing::ManagementServer server({.pushReply = withToken});
  saveTunnel(server.port(), server.password());
  const auto r = doctor();
  // Silence is the passing result. The block above shows that the pushed reply is really looked
  // at, since a log without one is silent too.
  EXPECT_EQ(finding(r.out, "The VPN server"), "");
}

TEST_F(Doctor, PassingChecksSayWhatTheyFound) {
  auto cookie = portal->createSession("alice");
  ASSERT_TRUE(cookie) << cookie.error().text();
  // This cookie comes from createSession, so both the file and the portal accept the session.
  saveSession(std::chrono::system_clock::now() + std::chrono::minutes(90), *cookie);
  testing::ManagementServer connected;
  saveTunnel(connected.port(), connected.password());
  ASSERT_EQ(::mkdir((home / ".config/google-chrome").c_str(), 0700), 0);
  const std::string manifest = home / ".config/google-chrome/NativeMessagingHosts/com.pelmar.access.json";
  // /bin/true stands for the bridge because the check needs an executable file at the path.
  testing::writeFile(manifest, R"({"name":"com.pelmar.access","path":"/bin/true"})", 0644);

  // The exit status is not compared, as it also covers machine-wide checks that this test does not
  // set up.
  const auto r = doctor();
  EXPECT_EQ(finding(r.out, "Portal"),
            "\u2713 Portal " + portal->origin() + " answers (local development portal, without TLS)");
  // The session is saved with 90 minutes left. The moments that pass before the doctor reads the
  // clock can turn 1 h 30 min into 1 h 29 min, so both are accepted.
  EXPECT_THAT(finding(r.out, "Signed in"),
              ::testing::MatchesRegex(
                  "\u2713 Signed in as alice; the session expires at [-0-9]+T[0-9:]+(Z|[+-][0-9:]+) \\(in 1 h "
                  "(29|30) min\\)"));
  EXPECT_EQ(finding(r.out, "Tunnel"), "\u2713 Tunnel to vpn-one: OpenVPN reports connected");
  EXPECT_EQ(finding(r.out, "The VPN server"), "");  // its log holds no PUSH_REPLY: nothing to tell
  EXPECT_EQ(finding(r.out, "Chrome"), "\u2713 Chrome finds browser-bridge at /bin/true (" + manifest + ")");
  // Neither the session cookie nor the management password is ever printed.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(*cookie)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(connected.password())));
}

// Each device this computer holds a key for, as the portal sees it: the
// usable one passes, and a revoked, forgotten or unapproved one names its step;
// so does a profile that is stale against the trust catalog fetched now.
TEST_F(Doctor, NamesEachDevicesStandingAtThePortal) {
  auto cookie = portal->createSession("alice");
  ASSERT_TRUE(cookie) << cookie.error().text();
  saveSession(std::chrono::system_clock::now() + std::chrono::minutes(90), *cookie);
  const std::vector<devportal::Server> servers = {{"office-1", "Office", "127.0.0.1", 1194, "vpn-office-1.example"},
                                                  {"lab-2", "Lab", "127.0.0.1", 1195, "vpn-lab-2.example"},
                                                  {"dev-3", "Dev", "127.0.0.1", 1196, "vpn-dev-3.example"},
                                                  {"new-4", "New", "127.0.0.1", 1197, "vpn-new-4.example"}};
  // All six servers are listed while the devices are made, so each profile fits the catalog of
  // that moment. The changes that spoil some of them come afterwards.
  std::vector<devportal::Server> before = servers;
  before.push_back({"moved-5", "Moved", "127.0.0.1", 1198, "vpn-moved-5.example"});
  before.push_back({"gone-6", "Gone", "127.0.0.1", 1199, "vpn-gone-6.example"});
  portal->setServers(before);
  ASSERT_EQ(::mkdir((config() + "/profiles").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((config() + "/profiles/alice").c_str(), 0700), 0);
  // The portal chooses the device numbers, and the expected lines have to name them.
  std::map<std::string, std::int64_t> ids;
  for (const auto& [server, status] : std::vector<std::pair<std::string, std::string>>{{"office-1", "active"},
                                                                                       {"lab-2", "active"},
                                                                                       {"dev-3", "active"},
                                                                                       {"new-4", "pending"},
                                                                                       {"moved-5", "active"},
                                                                                       {"gone-6", "active"}}) {
    auto d = portal->addDevice("alice", server, status);
    ASSERT_TRUE(d) << d.error().text();
    ids[server] = d->ID;
    // The profiles are stored per user and server. They stay untouched from here on, so the
    // differing findings come from what the portal says later.
    testing::writeFile(config() + "/profiles/alice/" + server + ".ovpn", d->Profile, 0600);
  }
  portal->setDeviceStatus(ids["lab-2"], "revoked");
  portal->setDeviceMissing(ids["dev-3"], true);
  // The portal now wants another certificate name for moved-5, and no longer lists gone-6.
  std::vector<devportal::Server> after = servers;
  // Only the last field, the certificate name, differs from the entry the saved profile was made
  // for.
  after.push_back({"moved-5", "Moved", "127.0.0.1", 1198, "vpn-moved-5-renamed.example"});
  portal->setServers(after);

  const auto r = doctor();
  // Serves both as the text to search for and as the start of the expected line. Use it only with
  // servers added above, since ids[server] would otherwise insert a 0.
  const auto device = [&](const std::string& server) {
    return "This computer's device for " + server + " (device-" + std::to_string(ids[server]) + ")";
  };
  EXPECT_EQ(finding(r.out, device("office-1")),
            "\u2713 " + device("office-1") + " is active at the portal, and its profile matches the trust catalog");
  EXPECT_EQ(finding(r.out, device("lab-2")), "\u2717 " + device("lab-2") +
                                                 " was revoked at the portal; ask your administrator whether it may "
                                                 "connect again; if so, run: pelmar remove-device lab-2, then connect "
                                                 "again");
  EXPECT_EQ(finding(r.out, device("dev-3")), "\u2717 " + device("dev-3") +
                                                 " is not known to the portal any more; run: pelmar remove-device "
                                                 "dev-3, then connect again");
  // No remove-device step here: the device only waits for approval and can be kept.
  EXPECT_EQ(finding(r.out, device("new-4")),
            "\u2717 " + device("new-4") + " is pending at the portal; ask your administrator to approve it");
  // The device itself is still active at the portal; the saved profile alone causes this failure.
  EXPECT_EQ(finding(r.out, device("moved-5")),
            "\u2717 " + device("moved-5") +
                " has a saved profile that no longer matches what the portal requires (profile is not issued for an "
                "approved Pelmar server); run: pelmar remove-device moved-5, then connect again for a new profile");
  // This device is active as well, so the finding comes from the catalog and not from its status.
  EXPECT_EQ(finding(r.out, device("gone-6")),
            "\u2717 " + device("gone-6") +
                " is for a server the portal no longer lists in its trust catalog; ask your administrator whether "
                "gone-6 is still in service; if not, run: pelmar remove-device gone-6");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(*cookie)));
}

}  // namespace
}  // namespace pelmar
