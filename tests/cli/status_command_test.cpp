// The status, disconnect, logout and switch commands through the built pelmar
// binary.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fake_controller.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/test_env.h"
#include "tunnel/tunnel_fixture.h"

namespace pelmar {
namespace {

using ::testing::HasSubstr;
using testing::ManagementOptions;
using testing::ManagementServer;
using ::testing::Not;
using testing::ProcessResult;
using testing::TempDir;

class Commands : public ::testing::Test {
 protected:
  ProcessResult pelmar(const std::string& command, const std::string& argument = {}) {
    std::vector<std::string> args{command};
    if (!argument.empty()) args.push_back(argument);
    return testing::runProcess(testing::pelmarBinary(), args,
                               {.env = testing::baseEnv({"XDG_CONFIG_HOME=" + home_.path()}), .input = ""});
  }
  std::string recordPath() const { return home_ / "pelmar/tunnel.json"; }
  void saveRecord(const std::string& id, int port, const std::string& secret) {
    ASSERT_TRUE(saveTunnelState(testing::testEnv(systemClock(), home_.path()), TunnelState(id, port, Secret(secret))));
  }

  TempDir home_;
};

TEST_F(Commands, StatusLines) {
  struct Case {
    const char* word;
    const char* want;
  };
  // A reply of OpenVPN's own re-establishing after its server stopped answering.
  const std::string pingRestart = "1797299258,RECONNECTING,ping-restart,,,,,\r\nEND\r\n";
  for (const Case& c : std::initializer_list<Case>{
           {"CONNECTED", "Connected \xC2\xB7 alpha\n"},
           {"AUTH", "Connecting \xC2\xB7 alpha\nReconnecting\u2026 OpenVPN is re-establishing the tunnel on its own\n"},
           {"ping-restart",
            "Connecting \xC2\xB7 alpha\nReconnecting\u2026 the VPN server stopped answering; OpenVPN keeps trying on "
            "its own (if this lasts, check the network, then run: pelmar doctor)\n"},
           {"EXITING", "Disconnected \xC2\xB7 alpha\n"},
       }) {
    SCOPED_TRACE(c.word);
    ManagementOptions o;
    o.stateWords = {c.word};
    if (std::string_view(c.word) == "ping-restart") o.reply = pingRestart;
    ManagementServer server(o);
    saveRecord("alpha", server.port(), server.password());
    const ProcessResult r = pelmar("status");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(server.received().at(0), HasSubstr(server.password()));
  }
}

// While the controller brings a dropped tunnel back, status keeps its line
// and adds the controller's; a controller that is not reconnecting to that
// server, or a tunnel that is up, adds nothing.
TEST_F(Commands, StatusAddsTheControllersReconnect) {
  const std::string reconnecting = R"({"version":1,"ok":true,"reconnect":{"server_id":"alpha","name":"Alpha\u001b[1m",)"
                                   R"("try":2,"next_in":4}})";
  struct Case {
    const char* state;  // OpenVPN's state word; nullptr: nothing listens
    std::string reply;
    std::string want;
    size_t asked;
  };
  const Case cases[] = {
      {nullptr, reconnecting,
       "Disconnected \xC2\xB7 alpha\nThe controller is reconnecting to Alpha\xEF\xBF\xBD[1m (try 2, next in 4 s)\n", 1},
      {"RECONNECTING",
       R"({"version":1,"ok":true,"reconnect":{"server_id":"alpha","name":"Alpha","try":3,"next_in":0}})",
       "Connecting \xC2\xB7 alpha\nThe controller is reconnecting to Alpha (try 3, now)\n", 1},
      {nullptr, R"({"version":1,"ok":true,"reconnect":{"server_id":"beta","name":"Beta","try":1,"next_in":2}})",
       "Disconnected \xC2\xB7 alpha\n", 1},
      {nullptr, R"({"version":1,"ok":true})", "Disconnected \xC2\xB7 alpha\n", 1},
      {nullptr, R"({"version":1,"ok":false,"error":"busy"})", "Disconnected \xC2\xB7 alpha\n", 1},
      {"CONNECTED", reconnecting, "Connected \xC2\xB7 alpha\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ManagementOptions o;
    if (c.state != nullptr) o.stateWords = {c.state};
    ManagementServer server(o);
    saveRecord("alpha", c.state != nullptr ? server.port() : testing::refusedLoopbackPort(), server.password());
    testing::FakeController controller(home_ / "pelmar/agent.sock", c.reply);
    const ProcessResult r = pelmar("status");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    // First the management interface is asked for (the controller holds it), then the reconnect.
    std::vector<std::string> asked{R"({"version":1,"action":"yield-management"})"};
    asked.resize(1 + c.asked, R"({"version":1,"action":"reconnect-state"})");
    EXPECT_EQ(controller.requests(), asked);
  }
  // No controller: the status alone.
  saveRecord("alpha", testing::refusedLoopbackPort(), std::string(43, 's'));
  const ProcessResult r = pelmar("status");
  EXPECT_EQ(r.out, "Disconnected \xC2\xB7 alpha\n");
  EXPECT_EQ(r.err, "");
}

// `status --json`: one object per state, and an exit status a script can
// branch on (0 connected, 2 connecting or being reconnected, 3 disconnected,
// 1 unknown, with the error also on standard error).
TEST_F(Commands, StatusJSONForEachState) {
  struct Case {
    const char* name;
    const char* state;  // OpenVPN's state word; "" no record; nullptr nothing listens
    std::string controllerReply;
    std::string want;
    int status;
    std::string err;
  };
  const std::string idle = R"({"version":1,"ok":true})";
  const Case cases[] = {
      {"no record", "", idle, R"({"version":1,"state":"disconnected","reconnecting":false})", 3, ""},
      {"connected", "CONNECTED", idle,
       R"({"version":1,"state":"connected","server_id":"alpha","since":"2026-12-15T01:47:38Z",)"
       R"("address":"10.8.0.2","reconnecting":false})",
       0, ""},
      {"connecting", "AUTH", idle,
       R"({"version":1,"state":"connecting","server_id":"alpha","since":"2026-12-15T01:47:38Z","reconnecting":false})",
       2, ""},
      {"exiting", "EXITING", idle, R"({"version":1,"state":"disconnected","server_id":"alpha","reconnecting":false})",
       3, ""},
      {"gone, controller reconnecting", nullptr,
       R"({"version":1,"ok":true,"reconnect":{"server_id":"alpha","name":"Alpha","try":2,"next_in":4}})",
       R"({"version":1,"state":"disconnected","server_id":"alpha","name":"Alpha","reconnecting":true})", 2, ""},
      {"gone, controller gave up", nullptr,
       R"({"version":1,"ok":true,"reconnect":{"server_id":"alpha","name":"Alpha","try":5,"next_in":0,)"
       R"("stopped":"the server refused"}})",
       R"({"version":1,"state":"disconnected","server_id":"alpha","reconnecting":false})", 3, ""},
      {"unknown", "BOGUS", idle,
       R"({"version":1,"state":"unavailable","server_id":"alpha","reconnecting":false,)"
       R"("error":"VPN did not report a known state"})",
       1, "pelmar: VPN did not report a known state\n"},
  };
  ::mkdir((home_ / "pelmar").c_str(), 0700);  // the controller's socket lives there, with or without a record
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagementOptions o;
    if (c.state != nullptr && *c.state != '\0') o.stateWords = {c.state};
    ManagementServer server(o);
    if (c.state == nullptr || *c.state != '\0')
      saveRecord("alpha", c.state != nullptr ? server.port() : testing::refusedLoopbackPort(), server.password());
    testing::FakeController controller(home_ / "pelmar/agent.sock", c.controllerReply);
    const ProcessResult r =
        testing::runProcess(testing::pelmarBinary(), {"status", "--json"},
                            {.env = testing::baseEnv({"XDG_CONFIG_HOME=" + home_.path(), "TZ=UTC"}), .input = ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.want + "\n");
    EXPECT_EQ(r.err, c.err);
    ::unlink(recordPath().c_str());
  }
  // Any other word after status is wrong usage, as everywhere.
  const ProcessResult r =
      testing::runProcess(testing::pelmarBinary(), {"status", "--xml"},
                          {.env = testing::baseEnv({"XDG_CONFIG_HOME=" + home_.path()}), .input = ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("Usage: pelmar login |"));
}

TEST_F(Commands, StatusWithoutRecord) {
  const ProcessResult r = pelmar("status");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Commands, StatusErrors) {
  ManagementOptions o;
  o.reply = "ERROR: unknown command, enter 'help' for more options\r\n";
  ManagementServer server(o);
  saveRecord("alpha", server.port(), server.password());
  ProcessResult r = pelmar("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: VPN control authentication failed\n");

  testing::writeFile(recordPath(), R"({"server_id":"alpha","port":80,"secret":")" + server.password() + "\"}");
  r = pelmar("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: invalid local tunnel state\n");

  // A frozen OpenVPN (a suspended computer) takes the connection and never
  // answers: a sentence with the next step, not the read's time-out.
  ManagementServer frozen(ManagementOptions{.silent = true});
  saveRecord("alpha", frozen.port(), frozen.password());
  r = pelmar("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pelmar: OpenVPN is not answering (the computer may have just woken up, or it is very busy); try again in "
            "a minute, and if it stays so run: pelmar doctor\n");
}

TEST_F(Commands, DisconnectStopsTunnelWithoutPrintingPassword) {
  ManagementServer server;
  saveRecord("alpha", server.port(), server.password());
  ProcessResult r = pelmar("disconnect");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.received().at(0), server.password() + "\nsignal SIGTERM\n");
  EXPECT_FALSE(testing::exists(recordPath()));

  r = pelmar("disconnect");  // nothing left to stop
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
}

// A start note left by a connect that is gone, on a machine where the helper
// cannot be asked to stop what it left: status shows the tunnel and then why,
// disconnect still stops the recorded tunnel and says why, and the note stays
// for the next command. While a connect holds the tunnel lock the note is
// that connect's, and nothing is tried.
TEST_F(Commands, AStartNoteThatCannotBeSettledIsReportedAndKept) {
  if (testing::exists("/usr/local/bin/pelmar")) GTEST_SKIP() << "an installed helper would be asked";
  ManagementServer server;
  saveRecord("alpha", server.port(), server.password());
  const std::string note = home_ / "pelmar/tunnel.starting";
  testing::writeFile(note, "alpha\n");
  const std::string cannot =
      "pelmar: cannot stop the tunnel of an interrupted connect: root-owned Pelmar VPN helper is not installed\n";
  {
    const int dir = ::open((home_ / "pelmar").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, LOCK_EX), 0);
    const ProcessResult r = pelmar("status");
    ::close(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Connected \xC2\xB7 alpha\n");
    EXPECT_EQ(r.err, "");
  }
  ProcessResult r = pelmar("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Connected \xC2\xB7 alpha\n");
  EXPECT_EQ(r.err, cannot);
  EXPECT_TRUE(testing::exists(note));

  r = pelmar("disconnect");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cannot);
  EXPECT_THAT(server.received(), ::testing::Contains(server.password() + "\nsignal SIGTERM\n"));
  EXPECT_FALSE(testing::exists(recordPath()));
  EXPECT_TRUE(testing::exists(note));

  // A sign-out (and a switch) tries the same, signs out all the same and
  // says what it could not confirm; the note stays.
  r = pelmar("logout");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Signed out on this computer\n");
  EXPECT_EQ(r.err,
            "pelmar: VPN disconnection could not be confirmed: cannot stop the tunnel of an interrupted "
            "connect: root-owned Pelmar VPN helper is not installed\n");
  r = pelmar("switch", "alpha");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cannot);
  EXPECT_TRUE(testing::exists(note));
}

TEST_F(Commands, DisconnectFailureKeepsRecord) {
  const std::string secret(43, 'k');
  ManagementOptions o;
  o.password = secret;
  o.reply = "ERROR: bad password\r\n";
  ManagementServer server(o);
  saveRecord("alpha", server.port(), secret);
  const ProcessResult r = pelmar("disconnect");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: cannot confirm VPN disconnect: VPN control authentication failed\n");
  EXPECT_THAT(r.err, Not(HasSubstr(secret)));
  EXPECT_TRUE(testing::exists(recordPath()));
}

// A record whose OpenVPN is gone (nothing listens on its port) is cleared.
TEST_F(Commands, DisconnectClearsStaleRecord) {
  saveRecord("alpha", testing::refusedLoopbackPort(), std::string(43, 'k'));
  const ProcessResult r = pelmar("disconnect");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(testing::exists(recordPath()));
}

}  // namespace
}  // namespace pelmar
