/*
 * Runs managementCommand against a ManagementServer on a loopback port and compares the whole
 * outcome, either the list of reply lines or the exact error text. stateFor() turns a running
 * server into the TunnelState a caller would hold, so port and password match unless a test
 * changes them. The reply table uses the system clock, while the silent peers get a FakeClock that
 * records the deadlines asked for.
 */
#include "tunnel/management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/management_server.h"

namespace pelmar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeClock;
using testing::ManagementOptions;
using testing::ManagementServer;

// The password prompt ends without a newline, so the server's answer to the password lands on the
// same line. Every successful exchange below therefore starts with this joined line.
constexpr const char* kGreeting = "ENTER PASSWORD:SUCCESS: password is correct";
constexpr const char* kInfo = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info";
constexpr const char* kConnectedLine = "1797299258,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,11940,,";

TunnelState stateFor(const ManagementServer& server) {
  return TunnelState("alpha", server.port(), Secret(server.password()));
}

// Reply shapes of OpenVPN 2.6 and broken peers, each with what the exchange makes of it.
TEST(ManagementCommand, ReplyShapes) {
  struct Case {
    const char* name;
    const char* command;
    ManagementOptions options;
    std::vector<std::string> lines;  // on success
    const char* error;               // or this error
  };
  // Replaces only the scripted reply and the closing behaviour. With close left false the server
  // does not hang up by itself, so such a case has to be ended by a line or a limit that
  // managementCommand recognises.
  auto withReply = [](std::string reply, bool close = false) {
    ManagementOptions o;
    o.reply = std::move(reply);
    o.closeWithoutEnd = close;
    return o;
  };
  // Keeps the default reply but closes before its end line, unlike withReply("", true), where no
  // reply text comes at all.
  ManagementOptions closing;
  closing.closeWithoutEnd = true;
  const std::vector<Case> cases = {
      {"state", "state", {}, {kGreeting, kInfo, kConnectedLine, "END"}, nullptr},
      {"signal SIGTERM", "signal SIGTERM", {}, {kGreeting, kInfo, "SUCCESS: signal SIGTERM thrown"}, nullptr},
      {"SUCCESS does not end state",
       "state",
       withReply("SUCCESS: pid=42\r\nx,WAIT,y\r\nEND\r\n"),
       {kGreeting, kInfo, "SUCCESS: pid=42", "x,WAIT,y", "END"},
       nullptr},
      {"END ends signal SIGTERM", "signal SIGTERM", withReply("END\r\n"), {kGreeting, kInfo, "END"}, nullptr},
      {"bare newlines and one carriage return dropped",
       "state",
       withReply("a\r\r\nb\nEND\n"),
       {kGreeting, kInfo, "a\r", "b", "END"},
       nullptr},
      {"END after the last newline counts at close",
       "state",
       withReply("x,AUTH,y\r\nEND", true),
       {kGreeting, kInfo, "x,AUTH,y", "END"},
       nullptr},
      {"lines after END are not read",
       "state",
       withReply("END\r\nERROR: late\r\n"),
       {kGreeting, kInfo, "END"},
       nullptr},
      {"closing without END", "state", closing, {}, "VPN control connection ended early"},
      {"closing without SUCCESS", "signal SIGTERM", withReply("", true), {}, "VPN control connection ended early"},
      {"ERROR line naming another problem",
       "state",
       withReply("ERROR: unknown command, enter 'help' for more options\r\n"),
       {},
       "VPN control authentication failed"},
      {"ERROR line with nothing after it",
       "signal SIGTERM",
       withReply("ERROR:\r\nEND\r\n"),
       {},
       "VPN control authentication failed"},
      {"password is incorrect anywhere",
       "state",
       withReply(">INFO: the password is incorrect, sorry\r\nEND\r\n"),
       {},
       "VPN control authentication failed"},
      {"more than 64 KiB without END",
       "state",
       withReply(std::string(70000, 'x') + "\r\nEND\r\n"),
       {},
       "VPN control connection ended early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, because its options are fixed at construction.
    ManagementServer server(c.options);
    auto lines = managementCommand(stateFor(server), c.command, systemClock());
    if (c.error) {
      // ASSERT leaves the whole test at the first wrong outcome, since reading error() or the
      // lines of the other kind of result would make no sense.
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error().text(), c.error);
    } else {
      ASSERT_TRUE(lines) << lines.error().text();
      EXPECT_THAT(*lines, ElementsAreArray(c.lines));
    }
  }
}

// The password goes first and each line ends in a bare newline. received() has one element for the
// one connection, so the test also shows that nothing else is sent and no second connection is
// made.
TEST(ManagementCommand, SendsPasswordAndCommandAsTwoLines) {
  ManagementServer server;
  ASSERT_TRUE(managementCommand(stateFor(server), "state", systemClock()));
  EXPECT_THAT(server.received(), ElementsAre(server.password() + "\nstate\n"));
  EXPECT_THAT(server.commands(), ElementsAre("state"));
}

// The error must carry the errno as well as the text, because callers tell a refused port from
// other failures by ECONNREFUSED.
TEST(ManagementCommand, RefusedConnectionIsTheConnectError) {
  const int port = testing::refusedLoopbackPort();
  auto lines = managementCommand(TunnelState("alpha", port, Secret(std::string(43, 'p'))), "state", systemClock());
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_TRUE(lines.error().hasErrno(ECONNREFUSED));
}

// OpenVPN answers a wrong password with a second prompt and then silence; a
// stuck peer says nothing at all. Both cost the 3 s deadline and no more (on
// a test clock that lets it expire at once; the real-time run is OpenVPN's
// wrong-password test).
TEST(ManagementCommand, SilentPeersHitTheDeadline) {
  ManagementOptions silent;
  silent.silent = true;
  ManagementServer stuck(silent);
  ManagementServer server;
  for (const auto& [name, state] :
       {std::pair{"stuck", stateFor(stuck)},
        std::pair{"wrong password", TunnelState("alpha", server.port(), Secret("wrong"))}}) {
    SCOPED_TRACE(name);
    FakeClock clock;
    auto lines = managementCommand(state, "state", clock);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().text(), "read 127.0.0.1:" + std::to_string(state.Port) + ": i/o timeout");
    EXPECT_TRUE(lines.error().hasErrno(ETIMEDOUT));
    // Exactly two deadlines are set: one for connecting and one for all the rest. A deadline
    // renewed at each read would add entries here and let a slow peer stretch the exchange.
    EXPECT_THAT(clock.deadlines(), ElementsAre(kManagementConnectTimeout, kManagementDeadline));
  }
  // The server given the wrong password must not have taken "state" as a command.
  EXPECT_TRUE(server.commands().empty());
}

}  // namespace
}  // namespace pelmar
