// One browser message through the real browser-bridge binary, with a fake
// controller on a real Unix socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fake_controller.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::baseEnv;
using testing::frame;
using testing::lengthPrefix;
using testing::runProcess;

// Sent byte for byte in several tests, which also compare it with what the controller received.
constexpr const char* kStatusRequest = R"({"version":1,"action":"status"})";
// With no controller to reach, status is still a success with this state, while other actions get
// an error.
constexpr const char* kUnavailable = R"({"version":1,"ok":true,"status":{"state":"unavailable","can_control":false}})";

// The text goes in unescaped, so it must hold no quote, backslash or control character.
std::string failure(const std::string& text) {
  return R"({"version":1,"ok":false,"error":")" + text + "\"}";
}

// Every test has its own temporary directory, which holds the socket and by default serves as
// HOME, so tests neither meet each other's controllers nor use the real home. A new bridge process
// is started for each message: run() returns its raw result, and reply() adds the checks for a
// message that must be answered.
class Bridge : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string socketPath() const { return tmp / "agent.sock"; }
  // Runs one message; the reply's frame is checked and its body returned.
  testing::ProcessResult run(const std::string& input, std::vector<std::string> env = {},
                             std::vector<std::string> args = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}) {
    // The defaults apply only to an empty list. A caller that passes its own variables replaces
    // both, and so has to name the socket or a home itself.
    if (env.empty()) env = {"PELMAR_AGENT_SOCKET=" + socketPath(), "HOME=" + tmp.path()};
    return runProcess(testing::binaryPath("browser-bridge"), args, {.env = baseEnv(env), .input = input});
  }
  // For requests that must be answered, even if the answer is a refusal: the process ends with
  // status 0 and writes nothing to standard error. Broken input, which ends with status 1, has to
  // go through run() instead.
  std::string reply(const std::string& request, std::vector<std::string> env = {}) {
    const auto r = run(frame(request), std::move(env));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Without this return, substr(4) would throw on output shorter than the prefix. ADD_FAILURE is
    // used because the fatal assertions need a function that returns void.
    if (r.out.size() < 4) {
      ADD_FAILURE() << "no reply frame: " << r.out;
      return {};
    }
    const std::string body = r.out.substr(4);
    // The body is everything after the prefix, so stray bytes behind the frame make the two
    // lengths differ and fail here.
    EXPECT_EQ(r.out.substr(0, 4), lengthPrefix(static_cast<std::uint32_t>(body.size())));
    return body;
  }
};

TEST_F(Bridge, WithoutControllerOnlyStatusHasAnAnswer) {
  EXPECT_EQ(reply(kStatusRequest), kUnavailable);
  EXPECT_EQ(reply(R"({"version":1,"action":"connect","server_id":"lon-1"})"),
            failure("Desktop client is not available"));
  EXPECT_EQ(reply(R"({"version":1,"action":"disconnect"})"), failure("Desktop client is not available"));

  // Something at the path that is not a listening socket.
  testing::writeFile(socketPath(), "");
  // Connecting to a plain file is refused by the kernel, and the bridge treats that like a missing
  // socket.
  EXPECT_EQ(reply(kStatusRequest), kUnavailable);
  EXPECT_EQ(reply(R"({"version":1,"action":"servers"})"), failure("Desktop client is not available"));
}

// Only exact matches count: "Status" with a capital is refused. A missing version or a bare null
// is still decodable JSON, so it gets a framed refusal, unlike the undecodable input that ends the
// bridge with status 1.
TEST_F(Bridge, RefusesOtherVersionsAndActionsWithoutAskingTheController) {
  testing::FakeController controller(socketPath());
  // The controller would answer with a success, so a request passed on by mistake would show both
  // in the reply and in the connection count.
  controller.replyJson(R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true}})");
  for (const char* request : {
           R"({"version":2,"action":"status"})",
           R"({"version":0,"action":"status"})",
           R"({"action":"status"})",
           R"({"version":1,"action":"login"})",
           R"({"version":1,"action":"Status"})",
           R"({"version":1,"action":""})",
           R"({"version":1})",
           "null",
       }) {
    SCOPED_TRACE(request);
    EXPECT_EQ(reply(request), failure("Unsupported request"));
  }
  EXPECT_EQ(controller.connections(), 0);
}

TEST_F(Bridge, TurnsEveryControllerAnswerIntoAFixedReplyOrPassesItOn) {
  struct Case {
    const char* name;
    // Includes the length prefix, so that a case can send one that is wrong, cut short or absent.
    std::string controllerBytes;
    std::string want;
  };
  const std::string connected =
      R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"server_id":"lon-1"},)"
      R"("servers":[{"id":"lon-1","name":"London \u003c1\u003e"},{"id":"par-2","name":"Paris"}]})";
  // The failures fall into three groups. A reply that cannot be read or decoded is a communication
  // failure: bad framing, no JSON, a second value, a key of the wrong type. One that decodes but
  // has another version, or is ok without a known state, is an invalid response. A refusal in
  // version 1 becomes the fixed rejection text, and the controller's own words are dropped. The
  // version counts before the refusal: version 2 with ok false is invalid, not rejected.
  const Case cases[] = {
      {"valid reply", frame(connected), connected},
      {"unknown keys are dropped",
       frame(R"({"extra":[1],"version":1,"ok":true,"status":{"can_control":false,"state":"connecting","x":1}})"),
       R"({"version":1,"ok":true,"status":{"state":"connecting","can_control":false}})"},
      {"a success carries no controller text",
       frame(R"({"version":1,"ok":true,"error":"sudo: a password is required","status":{"state":"disconnected",)"
             R"("can_control":true}})"),
       R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true}})"},
      {"refusal", frame(R"({"version":1,"ok":false,"error":"invalid server ID"})"),
       failure("Local client rejected request")},
      {"refusal without text", frame(R"({"version":1,"ok":false})"), failure("Local client rejected request")},
      {"refusal in another version", frame(R"({"version":2,"ok":false,"error":"x"})"),
       failure("Invalid local client response")},
      {"another version", frame(R"({"version":2,"ok":true,"status":{"state":"connected","can_control":true}})"),
       failure("Invalid local client response")},
      {"no version", frame(R"({"ok":true,"status":{"state":"connected","can_control":true}})"),
       failure("Invalid local client response")},
      {"ok without status", frame(R"({"version":1,"ok":true})"), failure("Invalid local client response")},
      {"state with a capital", frame(R"({"version":1,"ok":true,"status":{"state":"Connected","can_control":true}})"),
       failure("Invalid local client response")},
      {"empty state", frame(R"({"version":1,"ok":true,"status":{"can_control":true}})"),
       failure("Invalid local client response")},
      {"version as text", frame(R"({"version":"1","ok":true,"status":{"state":"connected","can_control":true}})"),
       failure("Local client communication failed")},
      {"status as a list", frame(R"({"version":1,"ok":true,"status":[]})"),
       failure("Local client communication failed")},
      {"servers of the wrong shape",
       frame(R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true},"servers":[1]})"),
       failure("Local client communication failed")},
      {"not JSON", frame("Pelmar controller ready."), failure("Local client communication failed")},
      {"two values", frame(R"({"version":1,"ok":false} {})"), failure("Local client communication failed")},
      {"length 0", lengthPrefix(0) + "{}", failure("Local client communication failed")},
      {"huge length", lengthPrefix(0xfffffff0) + std::string(64, 'x'), failure("Local client communication failed")},
      {"short body", lengthPrefix(100) + R"({"version":1,"ok":true})", failure("Local client communication failed")},
      {"short length", std::string("\x10\x00", 2), failure("Local client communication failed")},
      {"closed without a reply", "", failure("Local client communication failed")},
  };
  testing::FakeController controller(socketPath());
  const std::string request = R"({"version":1,"action":"connect","server_id":"Not a server!"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.replyRaw(c.controllerBytes);
    EXPECT_EQ(reply(request), c.want);
  }
  // Every request went on as received, server ID unchecked.
  EXPECT_EQ(controller.requests(), std::vector<std::string>(std::size(cases), request));
}

TEST_F(Bridge, TrimsAndCutsTheDeviceLabel) {
  struct Case {
    const char* name;
    std::string label;  // as the controller sends it, JSON-escaped
    std::string want;   // as the browser gets it; empty leaves the key out
  };
  const std::string a80(80, 'a');
  // White space goes first and the cut comes second: ten spaces and 100 x give 80 x, where the
  // reverse order would leave 70. The limit is 80 bytes, not characters, and never splits one:
  // after 79 a, the two bytes of é would end at 81, so é is dropped whole; after 78 they end at
  // exactly 80 and it stays. A four-byte character after 78 would end at 82 and goes too.
  const Case cases[] = {
      {"spaces around 100 characters", std::string(10, ' ') + std::string(100, 'x') + "\\t\\n  ", std::string(80, 'x')},
      {"short label", "  Work laptop \\r\\n", "Work laptop"},
      {"exactly 80 bytes", a80, a80},
      {"inner spaces kept", " a  b ", "a  b"},
      {"only white space", " \\t \\n ", ""},
      {"a character across the cut", std::string(79, 'a') + "\u00e9z", std::string(79, 'a')},
      {"a character that ends at the cut", std::string(78, 'a') + "\u00e9z", std::string(78, 'a') + "\u00e9"},
      {"four bytes across the cut", std::string(78, 'a') + "\U0001F600", std::string(78, 'a')},
  };
  testing::FakeController controller(socketPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.replyJson(R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"device_label":")" +
                         c.label + R"(","server_id":"lon-1"}})");
    // An empty label takes its key and comma with it. The comparison is on text, so the key must
    // also stand between can_control and server_id.
    const std::string label = c.want.empty() ? "" : R"("device_label":")" + c.want + "\",";
    EXPECT_EQ(reply(kStatusRequest), R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,)" +
                                         label + R"("server_id":"lon-1"}})");
  }
}

// Once a connection exists, status no longer falls back to "unavailable": silence is reported as a
// failure. The recorded request shows that the bridge had sent it before it gave up.
TEST_F(Bridge, ControllerThatNeverAnswersStatusFailsAtTheDeadline) {
  testing::FakeController controller(socketPath());
  controller.staySilent();
  EXPECT_EQ(reply(kStatusRequest), failure("Local client communication failed"));
  EXPECT_EQ(controller.requests(), std::vector<std::string>{kStatusRequest});
}

TEST_F(Bridge, FindsTheControllerUnderTheConfigDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string socket;  // where the controller listens
  };
  const std::string xdg = tmp / "xdg";
  // The order is PELMAR_AGENT_SOCKET, then XDG_CONFIG_HOME, then .config under HOME. An empty
  // variable counts as unset at each step.
  const Case cases[] = {
      {"empty variable falls back to XDG_CONFIG_HOME",
       {"PELMAR_AGENT_SOCKET=", "XDG_CONFIG_HOME=" + xdg, "HOME=" + tmp.path()},
       xdg + "/pelmar/agent.sock"},
      {"no variable and no XDG_CONFIG_HOME: HOME", {"HOME=" + tmp.path()}, tmp / ".config/pelmar/agent.sock"},
      {"empty XDG_CONFIG_HOME: HOME", {"XDG_CONFIG_HOME=", "HOME=" + tmp.path()}, tmp / ".config/pelmar/agent.sock"},
      {"the variable wins", {"PELMAR_AGENT_SOCKET=" + socketPath(), "XDG_CONFIG_HOME=" + xdg}, socketPath()},
  };
  // mkdir creates one level at a time, and the parents must exist before a controller can bind its
  // socket there.
  ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((xdg + "/pelmar").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / ".config/pelmar").c_str(), 0700), 0);
  const std::string ok = R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Listens only at the path the case expects, so an answer proves which one the bridge chose.
    // It lives for one round because the two HOME cases use the same path.
    testing::FakeController controller(c.socket);
    controller.replyJson(ok);
    EXPECT_EQ(reply(kStatusRequest, c.env), ok);
    EXPECT_EQ(controller.connections(), 1);
  }

  // A relative XDG_CONFIG_HOME or no home at all: no controller to reach.
  testing::FakeController controller(tmp / ".config/pelmar/agent.sock");
  controller.replyJson(ok);
  // A controller does listen under HOME here, so "unavailable" shows that a relative
  // XDG_CONFIG_HOME is not skipped in favour of HOME.
  EXPECT_EQ(reply(kStatusRequest, {"XDG_CONFIG_HOME=relative", "HOME=" + tmp.path()}), kUnavailable);
  EXPECT_EQ(reply(kStatusRequest, {"PELMAR_AGENT_SOCKET=", "HOME="}), kUnavailable);
  EXPECT_EQ(controller.connections(), 0);
}

TEST_F(Bridge, BrokenStandardInputEndsWithStatusOneAndNoReply) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The length is judged before the body is read: the huge length comes with no body at all and is
  // still called invalid, not an unexpected end. In the short body case the prefix promises 31
  // bytes and only 13 follow.
  const Case cases[] = {
      {"length 0", lengthPrefix(0) + "{}", "invalid message length"},
      {"length 16385", lengthPrefix(16385) + std::string(16385, ' '), "invalid message length"},
      {"huge length", lengthPrefix(0xffffffff), "invalid message length"},
      {"nothing", "", "read standard input: unexpected end of input"},
      {"short length", std::string("\x1f\x00", 2), "read standard input: unexpected end of input"},
      {"short body", lengthPrefix(31) + R"({"version":1})", "read standard input: unexpected end of input"},
      {"not JSON", frame("status"), "json: invalid JSON document"},
      {"version as text", frame(R"({"version":"1","action":"status"})"),
       "json: cannot decode string as integer in field \"version\""},
      {"a list", frame("[]"), "json: cannot decode array as object"},
  };
  testing::FakeController controller(socketPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
  }
  // The input is decoded before the bridge dials, so none of these cases reaches the controller.
  EXPECT_EQ(controller.connections(), 0);
}

TEST_F(Bridge, AnyOtherCommandLineIsOneBridgeRun) {
  // No controller runs, so each run must give the "unavailable" answer. With one or three
  // arguments, --install is no special command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"--install"},
           {"--install", "abcdefghijklmnopabcdefghijklmnop", "extra"},
           {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
       }) {
    // The lists have 0, 1, 3 and 2 entries, so the size is enough to identify the failing case.
    SCOPED_TRACE(args.size());
    const auto r = run(frame(kStatusRequest), {}, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, frame(kUnavailable));
    EXPECT_EQ(r.err, "");
  }
  // HOME is the temporary directory, so an installation under .config would show up here.
  EXPECT_FALSE(testing::exists(tmp / ".config"));
}

// A reader that has gone: the write fails with status 1, not a signal.
TEST_F(Bridge, ReplyThatCannotBeWrittenEndsWithStatusOne) {
  // With the request in a file, standard input needs no second process to feed it.
  testing::writeFile(tmp / "request", frame(kStatusRequest));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  // The read end is closed before the fork, so neither process holds a copy. With one still open,
  // the short reply would fit into the pipe's buffer and the write would succeed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int in = ::open((tmp / "request").c_str(), O_RDONLY);
    const int err = ::open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    // 99 and 98 tell a failed setup or exec apart from the bridge's own status 1. _exit keeps the
    // child from running the test program's exit handlers and flushing its buffered output a
    // second time.
    if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(99);
    // Both strings must stay alive until execve, because argv and envp only point into them.
    const std::string bridge = testing::binaryPath("browser-bridge");
    const std::string socketEnv = "PELMAR_AGENT_SOCKET=" + socketPath();
    char* const argv[] = {const_cast<char*>(bridge.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(socketEnv.c_str()), nullptr};
    ::execve(bridge.c_str(), argv, envp);
    ::_exit(98);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Under the default action of SIGPIPE the bridge would be killed in the write, and neither the
  // status nor the message checked below would exist.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing::readFile(tmp / "stderr"), "write standard output: Broken pipe\n");
}

// The browser starts the bridge for every message: it must not load the TLS,
// HTTP or regular-expression libraries that pelmar needs.
TEST(BridgeBinary, LoadsNoPortalOrPatternLibrary) {
  const auto r = runProcess("/usr/bin/readelf", {"-d", testing::binaryPath("browser-bridge")}, {.env = baseEnv()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  // readelf prints each direct dependency as "(NEEDED) Shared library: [libc.so.6]"; the name is
  // what stands between the brackets. Searching on from at + 1 avoids finding the same entry
  // again.
  for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos; at = r.out.find("(NEEDED)", at + 1)) {
    const size_t open = r.out.find('[', at), close = r.out.find(']', at);
    needed.push_back(r.out.substr(open + 1, close - open - 1));
  }
  // Guards the loop below: if the output were parsed wrongly and the list stayed empty, that loop
  // would pass without checking anything.
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  for (const std::string& lib : needed) {
    SCOPED_TRACE(lib);
    for (const char* banned : {"libcurl", "libssl", "libcrypto", "libre2", "libnghttp2"}) {
      // Compares only the start of the name, so that any version suffix is covered.
      EXPECT_FALSE(lib.starts_with(banned));
    }
  }
}

}  // namespace
}  // namespace pelmar
