// The status and disconnect commands through the built pelmar binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/management_server.h"
#include "support/process.h"
#include "support/test_env.h"
#include "tunnel_fixture.h"

namespace pelmar {
namespace {

using ::testing::HasSubstr;
using testing::ManagementOptions;
using testing::ManagementServer;
using ::testing::Not;
using testing::ProcessResult;
using testing::TempDir;

// Each test gets a fresh config home, saves a tunnel record that points at a fake server in this
// process, and runs the real binary against both. The checks cover the exit status, both output
// streams, what the server received and whether the record is still there.
class Commands : public ::testing::Test {
 protected:
  // The command is a separate process that sees only PATH and this config home, so the record and
  // the loopback port are what link it to the test.
  ProcessResult pelmar(const std::string& command) {
    return testing::runProcess(testing::pelmarBinary(), {command},
                               {.env = testing::baseEnv({"XDG_CONFIG_HOME=" + home_.path()}), .input = ""});
  }
  std::string recordPath() const { return home_ / "pelmar/tunnel.json"; }
  void saveRecord(const std::string& id, int port, const std::string& secret) {
    // A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(saveTunnelState(testing::testEnv(systemClock(), home_.path()), tunnelState(id, port, Secret(secret))));
  }

  TempDir home_;
};

TEST_F(Commands, StatusLines) {
  struct Case {
    const char* word;
    const char* want;
  };
  // The bytes C2 B7 are the UTF-8 form of the middle dot. A tunnel reported as exiting still
  // prints its server id, unlike the case without a record.
  for (const Case& c : std::initializer_list<Case>{
           {"CONNECTED", "Connected \xC2\xB7 alpha\n"},
           {"AUTH", "Connecting \xC2\xB7 alpha\n"},
           {"EXITING", "Disconnected \xC2\xB7 alpha\n"},
       }) {
    SCOPED_TRACE(c.word);
    ManagementOptions o;
    o.stateWords = {c.word};
    // The words are fixed when the server is built, so each case has its own server, and the
    // record is saved again with the new port.
    ManagementServer server(o);
    saveRecord("alpha", server.port(), server.password());
    const ProcessResult r = pelmar("status");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
    // The server stores the bytes before it answers them, so they are there once the command has
    // printed a state.
    EXPECT_THAT(server.received().at(0), HasSubstr(server.password()));
  }
}

TEST_F(Commands, StatusWithoutRecord) {
  const ProcessResult r = pelmar("status");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Commands, StatusErrors) {
  ManagementOptions o;
  // The password is accepted here; it is the ERROR line sent for the command that status reports
  // as an authentication failure.
  o.reply = "ERROR: unknown command, enter 'help' for more options\r\n";
  ManagementServer server(o);
  saveRecord("alpha", server.port(), server.password());
  ProcessResult r = pelmar("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: VPN control authentication failed\n");

  // Writing the JSON by hand puts port 80 on disk without going through saveTunnelState. The
  // expected message is about the record, not about the server.
  testing::writeFile(recordPath(), R"({"server_id":"alpha","port":80,"secret":")" + server.password() + "\"}");
  r = pelmar("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: invalid local tunnel state\n");
}

TEST_F(Commands, DisconnectStopsTunnelWithoutPrintingPassword) {
  ManagementServer server;
  saveRecord("alpha", server.port(), server.password());
  ProcessResult r = pelmar("disconnect");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
  EXPECT_EQ(r.err, "");
  // The exact match shows that the password and the command went out on one connection with
  // nothing else.
  EXPECT_EQ(server.received().at(0), server.password() + "\nsignal SIGTERM\n");
  EXPECT_FALSE(testing::exists(recordPath()));

  r = pelmar("disconnect");  // nothing left to stop
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
}

TEST_F(Commands, DisconnectFailureKeepsRecord) {
  const std::string secret(43, 'k');
  ManagementOptions o;
  // The server gets the same secret as the record, so the login succeeds and the failure comes
  // from the reply to the command.
  o.password = secret;
  o.reply = "ERROR: bad password\r\n";
  ManagementServer server(o);
  saveRecord("alpha", server.port(), secret);
  const ProcessResult r = pelmar("disconnect");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: cannot confirm VPN disconnect: VPN control authentication failed\n");
  EXPECT_THAT(r.err, Not(HasSubstr(secret)));
  // The stop was not confirmed, so the record must remain for a later attempt.
  EXPECT_TRUE(testing::exists(recordPath()));
}

// A record whose OpenVPN is gone (nothing listens on its port) is cleared.
TEST_F(Commands, DisconnectClearsStaleRecord) {
  // The port was bound and released again, so the connection is refused. That counts as a tunnel
  // already gone, unlike the test above, where a server answers with an error.
  saveRecord("alpha", testing::refusedLoopbackPort(), std::string(43, 'k'));
  const ProcessResult r = pelmar("disconnect");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disconnected\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(testing::exists(recordPath()));
}

}  // namespace
}  // namespace pelmar
