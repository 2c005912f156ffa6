// The bridge's controller exchange in process: its bounds through the Clock
// seam, oversized and foreign controllers.
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/unique_fd.h"
#include "fake_controller.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Hands out every deadline a thousand times sooner and records what was asked.
class ShortClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  void sleep(milliseconds) override {}
  // 100 s becomes 100 ms and 2 s becomes 2 ms. The division is on whole milliseconds, so the 750
  // ms for dialling become 0: that deadline has passed at once, which still suffices for a
  // listener with room in its queue.
  Deadline deadlineAfter(milliseconds d) const override {
    asked.push_back(d);
    return std::chrono::steady_clock::now() + d / 1000;
  }
  // Mutable because deadlineAfter() is const and still has to record.
  mutable std::vector<milliseconds> asked;
};

AgentResponse failure(std::string_view text) {
  return AgentResponse{.Version = 1, .Error = std::string(text)};
}

class Exchange : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string socketPath() const { return tmp / "agent.sock"; }
  ShortClock clock;
  std::string ask(const std::string& action) { return askWith(action, clock); }
  // With the real clock: for answers that must arrive whatever the machine's load.
  std::string askWith(const std::string& action, Clock& c) {
    // Runs in the test's own process and without frames; the reply is encoded so that tests can
    // compare whole texts.
    return encodeJson(bridgeReply(AgentRequest{.Version = 1, .Action = action}, socketPath(), c));
  }
};

TEST_F(Exchange, OneDeadlinePerActionCoversWriteAndRead) {
  struct Case {
    const char* action;
    milliseconds deadline;
  };
  testing::FakeController controller(socketPath());
  controller.staySilent();
  for (const Case& c : {Case{"connect", 100s}, Case{"switch", 100s}, Case{"disconnect", 12s}, Case{"servers", 2s},
                        Case{"status", 2s}}) {
    SCOPED_TRACE(c.action);
    // All rounds share the fixture's clock, so the record has to start empty for each action.
    clock.asked.clear();
    EXPECT_EQ(ask(c.action), encodeJson(failure(kCommunicationFailed)));
    // Exactly two deadlines: one for the dial and one for the exchange. A separate one for the
    // read would appear as a third entry.
    EXPECT_EQ(clock.asked, (std::vector<milliseconds>{750ms, c.deadline}));
  }
  EXPECT_EQ(controller.connections(), 5);
}

TEST_F(Exchange, DialGivesUpWhenTheControllerCannotTakeTheConnection) {
  // A listener whose backlog is full: a connect would wait for it forever.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies no terminator; the zeroed address supplies it.
  std::memcpy(addr.sun_path, socketPath().c_str(), socketPath().size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<UniqueFd> queued;
  // Fills the queue without assuming how many connections the kernel admits. The sockets are
  // non-blocking, so a full queue gives EAGAIN here instead of a wait.
  for (;;) {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(c));
  }
  EXPECT_EQ(ask("status"), encodeJson(AgentResponse{.Version = 1, .OK = true, .Status = AgentStatus{"unavailable"}}));
  EXPECT_EQ(ask("connect"), encodeJson(failure(kClientNotAvailable)));
  // Two dials and nothing more: the deadline for the exchange is not requested until a connection
  // exists.
  EXPECT_EQ(clock.asked, (std::vector<milliseconds>{750ms, 750ms}));
}

TEST_F(Exchange, ReplyThatWouldGrowPastTheLimitIsInvalid) {
  // Each '<' is passed on as six bytes; the controller's reply fits, the
  // browser's would not.
  std::string servers;
  // Seven names of 2000 '<' are 14000 bytes from the controller, but 84000 once each is escaped.
  for (int i = 0; i < 7; ++i) {
    servers += std::string(i == 0 ? "" : ",") + R"({"id":"s)" + std::to_string(i) + R"(","name":")" +
               std::string(2000, '<') + "\"}";
  }
  const std::string big =
      R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true},"servers":[)" + servers + "]}";
  ASSERT_LE(big.size(), kMaxAgentMessage);
  testing::FakeController controller(socketPath());
  controller.replyJson(big);
  EXPECT_EQ(askWith("servers", systemClock()), encodeJson(failure(kInvalidClientResponse)));

  // The largest reply that needs no escaping passes unchanged.
  const std::string head = R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true},)"
                           R"("servers":[{"id":"s1","name":")";
  // The 4 stands for the closing characters "}]} that follow the name.
  const std::string largest = head + std::string(kMaxAgentMessage - head.size() - 4, 'n') + "\"}]}";
  ASSERT_EQ(largest.size(), kMaxAgentMessage);
  controller.replyJson(largest);
  EXPECT_EQ(askWith("servers", systemClock()), largest);
}

TEST_F(Exchange, ControllerOfAnotherUserCountsAsAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The child creates its socket here after giving up root, so the directory must be writable for
  // others.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group has to change first: without root the process could no longer change it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath().c_str(), socketPath().size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The byte arrives only after listen(), so the dial cannot come too early. If the child fails,
  // its end closes and the read returns 0; that works only because the parent has closed its own
  // copy of the write end.
  const bool listening = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  // No fatal assertion here: it would return before the child is killed and reaped, so the check
  // waits until the end.
  if (listening) {
    EXPECT_EQ(ask("status"), encodeJson(AgentResponse{.Version = 1, .OK = true, .Status = AgentStatus{"unavailable"}}));
    EXPECT_EQ(ask("disconnect"), encodeJson(failure(kClientNotAvailable)));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(listening);
}

}  // namespace
}  // namespace pelmar
