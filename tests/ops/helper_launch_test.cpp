/*
 * Checks how a VPN helper program is started with a request and how its answer is read, with a
 * recording runner in place of real processes. One group feeds reply text straight to the decoder;
 * the rest run a whole launch and compare the result, the recorded commands, or both. Each launch
 * test first rebuilds a private system tree, so it needs root, and switches its effective user to
 * choose between the sudo and the direct route. A launch checks the installed program, runs it,
 * reads the reply, and on failure through sudo asks sudo about permission.
 */
#include "ops/helper_launch.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "private_system.h"
#include "recording_runner.h"

namespace pelmar::testing {
namespace {

using ::testing::ElementsAre;

// Folds success and failure into one string, so each row needs a single expected value, such as
// "ok 4000 " followed by the secret.
std::string replyError(std::string_view output) {
  auto r = decodeHelperReply(output);
  return r ? "ok " + std::to_string(r->Port) + " " + r->Secret.str() : r.error().text();
}

// Ports run from 1024 to 65535, with both ends accepted and their neighbours refused. Secrets of
// 40 and 43 bytes pass and 39 does not. Unknown members and surrounding white space are tolerated,
// but a second object or any other text after the first spoils the reply.
TEST(HelperReply, AcceptsOnlyOneSoundObject) {
  const std::string s40(40, 's'), s43(43, 'k');
  const std::string invalid = "Linux VPN helper returned invalid control data";
  struct Case {
    std::string output;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"port":1024,"secret":")" + s40 + "\"}", "ok 1024 " + s40},
           {R"({"port":65535,"secret":")" + s43 + "\"}\n", "ok 65535 " + s43},
           {" \n{\"server_id\":\"x\",\"secret\":\"" + s43 + "\",\"port\":4000,\"more\":[1]} \n", "ok 4000 " + s43},
           {R"({"port":1023,"secret":")" + s43 + "\"}", invalid},
           {R"({"port":65536,"secret":")" + s43 + "\"}", invalid},
           {R"({"port":0,"secret":")" + s43 + "\"}", invalid},
           {R"({"port":-1,"secret":")" + s43 + "\"}", invalid},
           {R"({"port":"4000","secret":")" + s43 + "\"}", invalid},
           {R"({"port":4000.5,"secret":")" + s43 + "\"}", invalid},
           {R"({"port":4000,"secret":")" + std::string(39, 's') + "\"}", invalid},
           {R"({"port":4000})", invalid},
           {"", invalid},
           {"[]", invalid},
           {R"({"port":4000,"secret":")" + s43 + R"("}{"port":4000,"secret":")" + s43 + "\"}", invalid},
           {R"({"port":4000,"secret":")" + s43 + "\"} ok", invalid},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(replyError(c.output), c.want);
  }
}

// The origin, name and cookie reappear in the request that the sudo test compares in full, so a
// change here has to be made there too.
ClientSession aliceSession() {
  ClientSession s;
  s.Origin = "http://127.0.0.1:8080";
  s.Username = "alice";
  s.Cookie = Secret(std::string(43, 'c'));
  s.ExpiresAt = std::chrono::system_clock::now();
  return s;
}

// Ends in a newline and is far below the 4096-byte cap, so the size tests can pad it with spaces
// and keep it a valid reply.
const std::string kGoodReply = R"({"port":40000,"secret":")" + std::string(43, 'k') + "\"}\n";

// The installed program, shaped as root in a private mount namespace.
class Launch : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The tree is rebuilt for each test because
  // some of them damage the installed program.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a root-owned program";
    resetPrivateSystem();
    runner.answer = [](const ProcessCommand&) { return exited(0, kGoodReply); };
  }
  // The launch as the given effective user (the walk reads only world-readable paths).
  std::string launch(uid_t euid = 0, std::string_view serverID = "vpn-one") {
    // Root changes only its effective user here and keeps the saved one, which is what makes the
    // way back possible.
    if (euid != 0 && ::seteuid(euid) != 0) return "seteuid failed";
    // The profile contains a newline, angle brackets and an ampersand so that the escaping of the
    // request gets exercised.
    auto t = launchHelperUnchecked("client\n<ca>\n&", aliceSession(), std::string(43, 'g'), serverID, 7, runner);
    // Carrying on as the wrong user would make later tests fail for unrelated reasons, so the
    // whole run stops instead.
    if (euid != 0 && ::seteuid(0) != 0) std::abort();
    if (!t) return t.error().text();
    // The reply in kGoodReply names no server, so the server ID seen here is the one passed to the
    // launch.
    return t->ServerID + " " + std::to_string(t->Port) + " " + t->Secret.str();
  }
  RecordingRunner runner;
};

TEST_F(Launch, RunsTheHelperThroughSudoWithTheRequest) {
  EXPECT_EQ(launch(65534, "vpn-two"), "vpn-two 40000 " + std::string(43, 'k'));
  ASSERT_EQ(runner.runs.size(), 1u);
  const RecordedRun& run = runner.runs[0];
  EXPECT_EQ(run.command.path, "/usr/bin/sudo");
  // These three arguments are all there is: the grant and cookie travel in the input, where a
  // process listing does not show them.
  EXPECT_THAT(run.command.args, ElementsAre("-n", "/usr/local/bin/pelmar", "vpn-helper-connect"));
  EXPECT_EQ(run.command.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/empty"}));
  EXPECT_TRUE(run.command.captureOutput);
  EXPECT_EQ(run.command.outputCap, 4096u);
  EXPECT_TRUE(run.command.inheritStderr);
  EXPECT_EQ(run.command.timeout, std::nullopt);
  EXPECT_EQ(run.input, R"({"profile":"client\n\u003cca\u003e\n\u0026","username":"alice","grant":")" +
                           std::string(43, 'g') + R"(","portal_origin":"http://127.0.0.1:8080","cookie":")" +
                           std::string(43, 'c') + R"(","server_id":"vpn-two","device_id":7})");
}

// With root already in effect there is no sudo and no -n, but the helper gets the same small
// environment.
TEST_F(Launch, RunsTheProgramDirectlyAsRoot) {
  EXPECT_EQ(launch(), "vpn-one 40000 " + std::string(43, 'k'));
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0].command.path, "/usr/local/bin/pelmar");
  EXPECT_THAT(runner.runs[0].command.args, ElementsAre("vpn-helper-connect"));
  EXPECT_EQ(runner.runs[0].command.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/empty"}));
}

// That no copy of the request stays behind on any of these ways out is the
// secret probe's to show (tests/secrets).
TEST_F(Launch, ReportsEveryFailure) {
  struct Case {
    const char* name;
    std::function<Result<ProcessResult>(const ProcessCommand&)> answer;
    std::string want;
  };
  // A whole reply wins over the way the process ended, so a kill or exit 1 after it is still a
  // success. Without one, a bad ending is reported before anything about the output: an oversized
  // reply with exit 1 gives the exit status.
  const Case cases[] = {
      {"cannot start",
       [](const ProcessCommand&) -> Result<ProcessResult> {
         return fail(Error("fork/exec /usr/bin/sudo: No such file or directory"));
       },
       "Linux VPN helper could not start: fork/exec /usr/bin/sudo: No such file or directory"},
      {"exit 1", [](const ProcessCommand&) { return exited(1); }, "Linux VPN helper could not start: exit status 1"},
      // The VPN server's AUTH_FAILED: its own step, not a failed start.
      {"grant refused", [](const ProcessCommand&) { return exited(kHelperExitGrantRefused); },
       "the VPN server refused this device's connection grant; run: pelmar doctor, which checks this device at the "
       "portal; if it is active there, ask your administrator to check that the VPN server can reach the portal"},
      {"killed",
       [](const ProcessCommand&) -> Result<ProcessResult> {
         ProcessResult r;
         r.termSignal = SIGKILL;
         return r;
       },
       "Linux VPN helper could not start: signal: killed"},
      {"4096 bytes",
       [](const ProcessCommand&) { return exited(0, kGoodReply + std::string(4096 - kGoodReply.size(), ' ')); },
       "vpn-one 40000 " + std::string(43, 'k')},
      {"4097 bytes",
       [](const ProcessCommand&) { return exited(0, kGoodReply + std::string(4096 - kGoodReply.size(), ' '), true); },
       "Linux VPN helper reply is too large"},
      {"empty", [](const ProcessCommand&) { return exited(0); }, "Linux VPN helper returned invalid control data"},
      // sudo killed while the helper ran on and answered: the tunnel runs, and only this reply reaches it.
      {"killed after a whole reply",
       [](const ProcessCommand&) -> Result<ProcessResult> {
         // Starts from a normal exit with the full output and then replaces the ending, since a
         // process killed by a signal has no exit status.
         ProcessResult r = exited(0, kGoodReply).value();
         r.exitStatus = -1;
         r.termSignal = SIGKILL;
         return r;
       },
       "vpn-one 40000 " + std::string(43, 'k')},
      {"exit 1 after a whole reply", [](const ProcessCommand&) { return exited(1, kGoodReply); },
       "vpn-one 40000 " + std::string(43, 'k')},
      {"killed after part of a reply",
       [](const ProcessCommand&) -> Result<ProcessResult> {
         // The first 20 characters are {"port":40000,"secre, so the port is complete but the
         // object is not, and the kill is what gets reported.
         ProcessResult r = exited(0, kGoodReply.substr(0, 20)).value();
         r.exitStatus = -1;
         r.termSignal = SIGKILL;
         return r;
       },
       "Linux VPN helper could not start: signal: killed"},
      {"exit 1 after a reply too large",
       [](const ProcessCommand&) { return exited(1, kGoodReply + std::string(4096 - kGoodReply.size(), ' '), true); },
       "Linux VPN helper could not start: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These launches run as root, so no permission question to sudo follows a failure and the
    // plain error can be compared.
    runner.answer = c.answer;
    EXPECT_EQ(launch(), c.want);
  }
}

// A failed launch through sudo asks sudo whether this user may run the
// helper at all; only a clear no changes the error.
TEST_F(Launch, SaysWhatToDoWhenSudoRefusesTheHelper) {
  struct Case {
    const char* name;
    std::function<Result<ProcessResult>(const ProcessCommand&)> probe;
    std::string want;
  };
  // Which refusal depends on this login's groups (the sandbox tests each case);
  // here, that a refusal replaces the exit status.
  const std::string notPermitted = helperRefusal();
  // Only a question that ran to its end and exited with 1 replaces the error. A timeout or a
  // failed start says nothing about permission, so the launch's own exit status stays.
  const Case cases[] = {
      {"not allowed", [](const ProcessCommand&) { return exited(1); }, notPermitted},
      {"allowed", [](const ProcessCommand&) { return exited(0); }, "Linux VPN helper could not start: exit status 1"},
      {"probe timed out",
       [](const ProcessCommand&) -> Result<ProcessResult> {
         ProcessResult r;
         r.timedOut = true;
         r.termSignal = SIGKILL;
         return r;
       },
       "Linux VPN helper could not start: exit status 1"},
      {"probe cannot start",
       [](const ProcessCommand&) -> Result<ProcessResult> { return fail(Error("fork/exec /usr/bin/sudo: gone")); },
       "Linux VPN helper could not start: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below use positions 0 and 1, so the runs of the previous row have to go first.
    runner.runs.clear();
    // The second argument tells the two commands apart: -l for the question, the program's path
    // for the launch. The row is captured by reference, so this answer must be replaced before it
    // is used outside the loop, as happens below.
    runner.answer = [&c](const ProcessCommand& command) {
      return command.args.at(1) == "-l" ? c.probe(command) : exited(1);
    };
    EXPECT_EQ(launch(65534), c.want);
    // The order matters: sudo is asked only after the launch has failed, so a working launch costs
    // no extra process.
    ASSERT_EQ(runner.runs.size(), 2u);
    EXPECT_THAT(runner.runs[0].command.args, ElementsAre("-n", "/usr/local/bin/pelmar", "vpn-helper-connect"));
    EXPECT_THAT(runner.runs[1].command.args, ElementsAre("-n", "-l", "/usr/local/bin/pelmar", "vpn-helper-connect"));
    EXPECT_EQ(runner.runs[1].command.timeout, std::chrono::milliseconds(2000));
  }
  // A helper that answered is not probed; neither is a launch that is root already.
  runner.runs.clear();
  runner.answer = [](const ProcessCommand&) { return exited(0, kGoodReply); };
  EXPECT_EQ(launch(65534), "vpn-one 40000 " + std::string(43, 'k'));
  runner.answer = [](const ProcessCommand&) { return exited(1); };
  EXPECT_EQ(launch(), "Linux VPN helper could not start: exit status 1");
  // Two launches gave two runs in all, one each.
  EXPECT_EQ(runner.runs.size(), 2u);
}

TEST_F(Launch, StartsNothingWithoutASoundInstalledProgram) {
  // The shapes are a missing program, a directory its group may write to, and a symbolic link. The
  // link points at the genuine program and is refused all the same.
  for (const auto& shape : std::initializer_list<std::function<void()>>{
           [] { ::unlink("/usr/local/bin/pelmar"); },
           [] { ::chmod("/usr/local/bin", 0775); },
           [] {
             ::rename("/usr/local/bin/pelmar", "/usr/local/bin/real");
             std::filesystem::create_symlink("/usr/local/bin/real", "/usr/local/bin/pelmar");
           },
       }) {
    // Undoes the previous shape, so each is tried alone on an otherwise sound tree.
    resetPrivateSystem();
    shape();
    EXPECT_EQ(launch(), "root-owned Pelmar VPN helper is not installed");
    EXPECT_FALSE(unattendedHelperAvailable(runner));
  }
  // Checked once after all shapes: the installed program is examined before any process starts,
  // for the launch and for the sudo question alike.
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(Launch, ProbesSudoWithoutAPassword) {
  // The default answer exits with 0, which counts as permission.
  EXPECT_TRUE(unattendedHelperAvailable(runner));
  ASSERT_EQ(runner.runs.size(), 1u);
  const ProcessCommand& command = runner.runs[0].command;
  EXPECT_EQ(command.path, "/usr/bin/sudo");
  EXPECT_THAT(command.args, ElementsAre("-n", "-l", "/usr/local/bin/pelmar", "vpn-helper-connect"));
  EXPECT_EQ(command.env, std::nullopt);  // the caller's own environment
  EXPECT_FALSE(command.input.has_value());
  // The exit status alone carries the answer, so nothing is captured and no error text reaches the
  // user.
  EXPECT_FALSE(command.captureOutput);
  EXPECT_FALSE(command.inheritStderr);
  EXPECT_EQ(command.timeout, std::chrono::milliseconds(2000));

  // Here every doubtful outcome means no, including a timeout or a failed start. After a failed
  // launch the same two outcomes leave the error unchanged instead.
  for (const auto& answer : std::initializer_list<std::function<Result<ProcessResult>(const ProcessCommand&)>>{
           [](const ProcessCommand&) { return exited(1); },
           [](const ProcessCommand&) -> Result<ProcessResult> { return fail(Error("fork/exec /usr/bin/sudo: gone")); },
           [](const ProcessCommand&) -> Result<ProcessResult> {
             ProcessResult r;
             r.timedOut = true;
             r.termSignal = SIGKILL;
             return r;
           },
       }) {
    runner.answer = answer;
    EXPECT_FALSE(unattendedHelperAvailable(runner));
  }
}

}  // namespace
}  // namespace pelmar::testing
