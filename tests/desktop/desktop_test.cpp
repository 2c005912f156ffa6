// The desktop front end without its window: what it shows for each state,
// its requests to a controller stand-in on a real socket, and the runs of
// `pelmar` it makes (with stand-in programs that record what they got).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/fake_controller.h"
#include "desktop/controller.h"
#include "desktop/pelmar_commands.h"
#include "desktop/state_view.h"
#include "support/temp_dir.h"

namespace pelmar::desktop {
namespace {

AgentStatus status(std::string state, std::string server = {}) {
  return AgentStatus{.State = std::move(state), .CanControl = true, .ServerID = std::move(server)};
}

const std::vector<AgentServer> kServers = {{"office-1", "Office VPN"}, {"lab-2", "Lab VPN"}};

TEST(StateView, WordsAndMarkForEachState) {
  struct Case {
    Observation seen;
    std::string text;
    Mark mark;
    bool offerStart, offerChecks, canAct;
  };
  const Case cases[] = {
      {{}, "The Pelmar controller is not running", Mark::kRed, true, false, false},
      {{.controllerReached = true}, "Asking the controller…", Mark::kGrey, false, false, false},
      {{.controllerReached = true, .status = status("disconnected")}, "Disconnected", Mark::kGrey, false, false, true},
      // A dropped tunnel keeps its server in the record: still "Disconnected".
      {{.controllerReached = true, .status = status("disconnected", "lab-2"), .servers = kServers},
       "Disconnected",
       Mark::kGrey,
       false,
       false,
       true},
      {{.controllerReached = true, .status = status("connecting", "lab-2"), .servers = kServers},
       "Connecting to Lab VPN…",
       Mark::kAmber,
       false,
       false,
       true},
      {{.controllerReached = true, .status = status("connected", "office-1"), .servers = kServers},
       "Connected to Office VPN",
       Mark::kGreen,
       false,
       false,
       true},
      // A server the list does not hold is named by its ID.
      {{.controllerReached = true, .status = status("connected", "gone-3"), .servers = kServers},
       "Connected to gone-3",
       Mark::kGreen,
       false,
       false,
       true},
      {{.controllerReached = true, .status = status("unavailable", "office-1"), .servers = kServers},
       "The state of the tunnel to Office VPN cannot be read",
       Mark::kRed,
       false,
       true,
       true},
      {{.controllerReached = true, .status = status("unavailable")},
       "The tunnel's state cannot be read",
       Mark::kRed,
       false,
       true,
       true},
      // The controller busy (a reconnect of its own holds its lock).
      {{.controllerReached = true, .status = status("connected", "office-1"), .waiting = true},
       "Waiting for the controller…",
       Mark::kAmber,
       false,
       false,
       false},
      // The window's own action outranks whatever was seen last.
      {{.controllerReached = true,
        .status = status("disconnected"),
        .servers = kServers,
        .busyAction = "connect",
        .busyServer = "lab-2"},
       "Connecting to Lab VPN…",
       Mark::kAmber,
       false,
       false,
       false},
      {{.controllerReached = true, .status = status("connected", "lab-2"), .busyAction = "disconnect"},
       "Disconnecting…",
       Mark::kAmber,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    const StateView v = describeState(c.seen);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(markName(v.mark), markName(c.mark)) << c.text;
    EXPECT_EQ(v.offerStart, c.offerStart) << c.text;
    EXPECT_EQ(v.offerChecks, c.offerChecks) << c.text;
    EXPECT_EQ(v.canAct, c.canAct) << c.text;
  }
}

TEST(StateView, EachServersButton) {
  struct Case {
    std::optional<AgentStatus> status;
    const char* server;
    std::string_view label;
  };
  const Case cases[] = {
      {std::nullopt, "lab-2", "Connect"},
      {status("disconnected"), "lab-2", "Connect"},
      {status("disconnected", "lab-2"), "lab-2", "Connect"},
      {status("connected", "lab-2"), "lab-2", "Connected"},
      {status("connected", "lab-2"), "office-1", "Switch"},
      {status("connecting", "lab-2"), "lab-2", "Connected"},
      {status("unavailable", "lab-2"), "office-1", "Switch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serverButtonLabel(c.status, c.server), c.label) << c.server;
}

class Controller : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string socket() const { return tmp / "agent.sock"; }
  ControllerAnswer ask(std::string action, std::string server = {}) {
    return askController(socket(),
                         AgentRequest{.Version = 1, .Action = std::move(action), .ServerID = std::move(server)},
                         systemClock());
  }
};

TEST_F(Controller, NotRunning) {
  const ControllerAnswer a = ask("status");
  EXPECT_FALSE(a.reached);
  EXPECT_EQ(a.failure, "dial unix " + socket() + ": No such file or directory");
}

TEST_F(Controller, SendsTheRequestAndKeepsTheControllersOwnErrorText) {
  testing::FakeController controller(socket());
  controller.replyJson(R"({"version":1,"ok":false,"error":"already connected to lab-2; disconnect or switch first"})");
  const ControllerAnswer a = ask("connect", "office-1");
  EXPECT_TRUE(a.reached);
  EXPECT_EQ(a.failure, "");
  EXPECT_FALSE(a.reply.OK);
  EXPECT_EQ(a.reply.Error, "already connected to lab-2; disconnect or switch first");
  EXPECT_EQ(controller.requests(),
            std::vector<std::string>{R"({"version":1,"action":"connect","server_id":"office-1"})"});

  controller.replyJson(
      R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"server_id":"lab-2"},)"
      R"("servers":[{"id":"office-1","name":"Office VPN"},{"id":"lab-2","name":"Lab VPN"}]})");
  const ControllerAnswer s = ask("servers");
  ASSERT_EQ(s.failure, "");
  EXPECT_EQ(s.reply.Status->ServerID, "lab-2");
  ASSERT_EQ(s.reply.Servers.size(), 2u);
  EXPECT_EQ(s.reply.Servers[1].Name, "Lab VPN");
}

TEST_F(Controller, RefusesARepliesItCannotShow) {
  testing::FakeController controller(socket());
  for (const char* body :
       {R"({"version":2,"ok":true,"status":{"state":"connected","can_control":true}})", R"({"version":1,"ok":true})",
        R"({"version":1,"ok":true,"status":{"state":"Connected","can_control":true}})"}) {
    controller.replyJson(body);
    const ControllerAnswer a = ask("status");
    EXPECT_TRUE(a.reached);
    EXPECT_EQ(a.failure, "the controller's reply is not one this window understands") << body;
  }
  controller.replyRaw(testing::lengthPrefix(0));
  EXPECT_EQ(ask("status").failure, "invalid agent message length");
}

// A stand-in for `pelmar`: records its arguments, its environment and its
// standard input, then prints what it is told and exits with the status
// it is told.
class Program : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string program(const std::string& output, int status) {
    const std::string path = tmp / "pelmar";
    testing::writeFile(path,
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > \"" +
                           tmp.path() + "/args\"\n" + "env > \"" + tmp.path() + "/env\"\n" + "cat > \"" + tmp.path() +
                           "/stdin\"\n" + output + "\nexit " + std::to_string(status) + "\n",
                       0700);
    return path;
  }
};

TEST_F(Program, SignInPassesTheDocumentOnStandardInputOnly) {
  auto doc = signInDocument({.username = "alice", .password = "pa\"ss", .code = "123456"});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->str(), R"({"username":"alice","password":"pa\"ss","code":"123456"})");
  ASSERT_TRUE(signIn(*doc, program("", 0)));
  EXPECT_EQ(testing::readFile(tmp / "args"), "login-ui\n");
  EXPECT_EQ(testing::readFile(tmp / "stdin"), doc->str());
  EXPECT_EQ(testing::readFile(tmp / "env").find("pa\"ss"), std::string::npos);
}

TEST_F(Program, SignInFailsWithTheProgramsMessage) {
  auto doc = signInDocument({.username = "alice", .password = "pw", .code = "000000"});
  ASSERT_TRUE(doc);
  auto r = signIn(*doc, program("echo 'pelmar: /api/login: invalid username, password or authenticator code' >&2", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "/api/login: invalid username, password or authenticator code");
}

TEST_F(Program, SignInNeedsAllThreeValues) {
  for (const SignInForm& f : {SignInForm{"", "pw", "1"}, SignInForm{"alice", "", "1"}, SignInForm{"alice", "pw", ""}}) {
    auto doc = signInDocument(f);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), "fill in the user name, password and authenticator code");
  }
}

TEST_F(Program, ChecksShowEveryLineTheDoctorPrints) {
  auto r = checkThisComputer(program("echo 'ok   the helper is installed'; echo 'FAIL the controller' >&2", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ok   the helper is installed\nFAIL the controller");
  EXPECT_EQ(testing::readFile(tmp / "args"), "doctor\n");
}

TEST(PelmarError, LastLineWithoutThePrefix) {
  EXPECT_EQ(pelmarError("pelmar: session expired; run: pelmar login\n"), "session expired; run: pelmar login");
  EXPECT_EQ(pelmarError("Username: \npelmar: no\n\n"), "no");
  EXPECT_EQ(pelmarError("plain text"), "plain text");
  EXPECT_EQ(pelmarError(""), "");
}

}  // namespace
}  // namespace pelmar::desktop
