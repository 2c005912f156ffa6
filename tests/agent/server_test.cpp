// serveAgentConnection on one end of a socket pair: the peer check, the
// refusal of unreadable requests without the action lock, the connection
// deadline and the lock around the action.
#include "agent/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_fixture.h"

namespace pelmar::testing {
namespace {

// Hands out deadlines 20 ms away, whatever was asked for.
class ShortClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds) override {}
  Deadline deadlineAfter(std::chrono::milliseconds) const override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  }
};

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 24) & 0xff)};
  return out.append(body);
}

class AgentServe : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = UniqueFd(fds[0]);
    server = UniqueFd(fds[1]);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the server wrote before closing.
  std::string drain() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  void serve(std::uint32_t owner, Clock& clock = systemClock()) {
    const Env env(clock, systemProcessRunner(), sys.envHere.settings());
    serveAgentConnection(std::move(server), actionMu, owner, AgentContext{.sys = &sys, .env = &env});
  }

  UniqueFd client, server;
  std::mutex actionMu;
  const std::uint32_t me = static_cast<std::uint32_t>(::getuid());
};

TEST_F(AgentServe, SameUserIsServed) {
  send(frame(R"({"version":1,"action":"status","unknown":[1]})"));
  serve(me);
  EXPECT_EQ(drain(), frame(R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})"));
}

TEST_F(AgentServe, AnotherUserIsClosedWithoutAByteReadOrWritten) {
  // Nothing is sent: a server that tried to read would wait its full 100 s.
  serve(me + 1);
  EXPECT_EQ(drain(), "");
}

TEST_F(AgentServe, UnreadableRequestsAreRefusedWithoutTheLock) {
  const std::string refusal = frame(R"({"version":1,"ok":false,"error":"invalid controller request"})");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length 0", frame("")},
      {"length 16385", std::string("\x01\x40\x00\x00", 4)},
      {"malformed JSON", frame(R"({"version":1,"action":"status")")},
      {"wrong type", frame(R"({"version":"1","action":"status"})")},
      {"short body", frame(R"({"version":1,"action":"status"})").substr(0, 12)},
      {"short header", std::string("\x05\x00", 2)},
  };
  // Held by a "running action" for the whole test: refusals must not wait for it.
  std::lock_guard busy(actionMu);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    send(c.bytes);
    ::shutdown(client.get(), SHUT_WR);
    serve(me);
    EXPECT_EQ(drain(), refusal);
  }
}

// A reconnect holds the lock while it tries; whether one runs is answered
// all the same.
TEST_F(AgentServe, ReconnectStateIsAnsweredWhileAnActionHoldsTheLock) {
  sys.progress = AgentReconnect{.ServerID = "vpn-one", .Name = "VPN One", .Try = 3, .NextIn = 0};
  std::lock_guard busy(actionMu);
  send(frame(R"({"version":1,"action":"reconnect-state"})"));
  serve(me);
  EXPECT_EQ(
      drain(),
      frame(R"({"version":1,"ok":true,"reconnect":{"server_id":"vpn-one","name":"VPN One","try":3,"next_in":0}})"));
}

TEST_F(AgentServe, SilentClientIsCutOffByTheDeadline) {
  ShortClock clock;
  serve(me, clock);
  // The read failed at the deadline; the refusal could not be written either.
  EXPECT_EQ(drain(), "");
}

TEST_F(AgentServe, ActionRunsUnderTheLockAndItsSuccessLineIsDiscarded) {
  saveSession();
  sys.terminal = true;
  bool lockedDuringAction = false;
  bool sinkAccepted = false;
  sys.onConnect = [&](std::string_view, std::ostream& out) -> Result<void> {
    lockedDuringAction = !actionMu.try_lock();
    if (!lockedDuringAction) actionMu.unlock();
    out << "Connected to VPN One.\n";
    sinkAccepted = out.good();
    return {};
  };
  send(frame(R"({"version":1,"action":"connect","server_id":"vpn-one"})"));
  serve(me);
  EXPECT_EQ(drain(), frame(R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true}})"));
  EXPECT_TRUE(lockedDuringAction);
  EXPECT_TRUE(sinkAccepted);
  // Released on the way out.
  EXPECT_TRUE(actionMu.try_lock());
  actionMu.unlock();
}

TEST_F(AgentServe, PeerUIDOfASocketPair) {
  auto uid = peerUID(client.get());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, me);
  auto bad = peerUID(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "peer credentials: Invalid argument");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  auto notSocket = peerUID(r.get());
  ASSERT_FALSE(notSocket);
  EXPECT_EQ(notSocket.error().text(), "peer credentials: Socket operation on non-socket");
}

}  // namespace
}  // namespace pelmar::testing
