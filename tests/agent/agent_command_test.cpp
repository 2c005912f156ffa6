// `pelmar agent` through the built binary: start, refusals, the socket file,
// signals, one action at a time, and who gets served.
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar::testing {
namespace {

constexpr const char* kDisconnectedReply =
    R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})";

// `pelmar agent` run to its end as agentUser().
ProcessResult runAgentOnce(const std::string& home) {
  std::vector<std::string> args{"agent"};
  std::string path = pelmarBinary();
  if (::geteuid() == 0) {
    const std::string id = std::to_string(agentUser());
    args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", pelmarBinary(), "agent"};
    path = "/usr/bin/setpriv";
  }
  return runProcess(path, args, {.env = baseEnv({"XDG_CONFIG_HOME=" + home})});
}

class AgentCommand : public ::testing::Test {
 protected:
  std::string dir() const { return home / "pelmar"; }
  std::string socketPath() const { return home / "pelmar/agent.sock"; }
  void makeDir() const {
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    giveToAgentUser(home.path());
  }
  std::string status() {
    UniqueFd fd = dialAs(socketPath(), agentUser());
    return exchange(fd.get(), R"({"version":1,"action":"status"})");
  }
  TempDir home;
};

TEST_F(AgentCommand, ServesUntilASignalThenRemovesItsSocket) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    RunningAgent agent(home.path());
    ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
    EXPECT_EQ(modeOf(dir()), 0700u);
    struct stat st {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(status(), frame(kDisconnectedReply));
    EXPECT_EQ(agent.stop(sig), 0);
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), "");
    EXPECT_FALSE(exists(socketPath()));
  }
}

// Grants, private keys and management passwords pass through the
// controller: it writes no core file.
TEST_F(AgentCommand, WritesNoCoreFile) {
  RunningAgent agent(home.path());
  ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
  const std::string limits = readFile("/proc/" + std::to_string(agent.pid()) + "/limits");
  EXPECT_NE(limits.find("\nMax core file size        0                    0                    bytes"),
            std::string::npos)
      << limits;
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST_F(AgentCommand, SecondStartIsRefusedAndTheFirstKeepsServing) {
  RunningAgent agent(home.path());
  ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
  const ProcessResult second = runAgentOnce(home.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "pelmar: Pelmar controller is already running\n");
  EXPECT_EQ(status(), frame(kDisconnectedReply));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST_F(AgentCommand, StaleSocketIsReplaced) {
  makeDir();
  {
    // A socket file with nobody listening, as a killed controller leaves it.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  RunningAgent agent(home.path());
  ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
  EXPECT_EQ(status(), frame(kDisconnectedReply));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

TEST_F(AgentCommand, SomethingElseAtThePathIsRefusedAndLeftInPlace) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string (*describe)(const std::string& path);
  };
  const Case cases[] = {
      {"plain file", [](const std::string& p) { writeFile(p, "keep me"); },
       [](const std::string& p) { return readFile(p); }},
      {"symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("elsewhere.sock", p.c_str()), 0); },
       [](const std::string& p) {
         char buf[64] = {};
         return std::string(buf, static_cast<size_t>(::readlink(p.c_str(), buf, sizeof buf)));
       }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       [](const std::string& p) { return std::to_string(modeOf(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    const std::string path = fresh / "pelmar/agent.sock";
    ASSERT_EQ(::mkdir((fresh / "pelmar").c_str(), 0700), 0);
    c.make(path);
    const std::string before = c.describe(path);
    giveToAgentUser(fresh.path());
    const ProcessResult r = runAgentOnce(fresh.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pelmar: agent socket path is not a socket\n");
    EXPECT_EQ(c.describe(path), before);
  }
}

TEST_F(AgentCommand, TakesNoArguments) {
  const ProcessResult r =
      runProcess(pelmarBinary(), {"agent", "now"}, {.env = baseEnv({"XDG_CONFIG_HOME=" + home.path()})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage: pelmar login | servers | connect [SERVER] | switch SERVER | status | disconnect | "
            "remove-device SERVER | logout | agent\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listDir(home.path()), std::vector<std::string>{});
}

TEST_F(AgentCommand, RootIsRefusedAndNothingIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const ProcessResult r = runProcess(pelmarBinary(), {"agent"}, {.env = baseEnv({"XDG_CONFIG_HOME=" + home.path()})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: run the Pelmar controller as your desktop user, not root\n");
  EXPECT_EQ(listDir(home.path()), std::vector<std::string>{});
}

// A management interface that holds the first "state" exchange open for a
// while and writes down, on one list, what happens: whether a second
// connection arrives while the first is held, and, when the second comes,
// whether the first client's reply is already waiting in its socket. The test
// reads that reply only after this check, and the second exchange is answered
// only after the test has read it, so the list has one right order.
class HoldingManagement {
 public:
  HoldingManagement() {
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_.get(), 8) != 0 ||
        ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("management listener");
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingManagement() {
    note("test done");
    thread_.join();
  }

  void note(const std::string& event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // Waits (at most 10 s, and no longer once the test is done) until an event
  // that starts with prefix is on the list; whether it came.
  bool waitFor(const std::string& prefix) {
    const auto has = [this](const std::string& p) {
      for (const std::string& e : events_)
        if (e.rfind(p, 0) == 0) return true;
      return false;
    };
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return has(prefix) || has("test done"); });
    return has(prefix);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  int port = 0;
  const std::string password = std::string(43, 'p');
  std::atomic<int> firstClient{-1};

 private:
  // dialAs switches the effective user of every thread, which interrupts poll.
  static bool readable(int fd, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n >= 0 || errno != EINTR) return n > 0;
    }
  }
  UniqueFd accept() {
    if (!readable(listen_.get(), 10000)) return UniqueFd();
    return UniqueFd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  static void answer(int fd) {
    std::string got;
    char buf[512];
    while (got.find("state\n") == std::string::npos && readable(fd, 5000)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string reply =
        "ENTER PASSWORD:SUCCESS: password is correct\r\n"
        ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
        "1797299258,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,11940,,\r\nEND\r\n";
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  void run() {
    UniqueFd first = accept();
    if (!first.valid()) return;
    note("first exchange opened");
    // The window in which an unserialised controller would start the second action.
    if (readable(listen_.get(), 500)) note("second exchange opened while the first was held");
    answer(first.get());
    note("first exchange answered");
    first.reset();
    UniqueFd second = accept();
    if (!second.valid()) return;
    // Nobody reads the first client's socket until this is noted.
    note(readable(firstClient.load(), 0) ? "second exchange opened after the first reply was sent"
                                         : "second exchange opened before the first reply was sent");
    if (!waitFor("first reply received")) return;
    answer(second.get());
    note("second exchange answered");
  }
  UniqueFd listen_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Whether the controller holds OpenVPN's management interface on a
// terminal command's request: its reply to "yield-management", read while
// the asking connection stays open.
std::string yieldReply(int fd) {
  const std::string request = frame(R"({"version":1,"action":"yield-management"})");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "<send failed>";
  std::string got;
  while (got.size() < 4 || got.size() < 4 + static_cast<size_t>(static_cast<unsigned char>(got[0]))) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return got + "<no reply>";
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got + "<closed>";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Two status requests that each need OpenVPN (the controller has yielded its
// management connection to a terminal command, which then stays open) are
// handled one after the other.
TEST_F(AgentCommand, TwoRequestsAreHandledOneAfterTheOther) {
  HoldingManagement management;
  RunningAgent agent(home.path());
  ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
  UniqueFd terminal = dialAs(socketPath(), agentUser());
  ASSERT_EQ(yieldReply(terminal.get()), frame(R"({"version":1,"ok":true})"));
  // The record appears only now, as a connect writes it (by a rename).
  TempDir aside;
  ASSERT_TRUE(saveTunnelState(testEnv(systemClock(), aside.path()),
                              TunnelState("vpn-one", management.port, Secret(management.password))));
  giveToAgentUser(aside.path());
  ASSERT_EQ(::rename((aside.path() + "/pelmar/tunnel.json").c_str(), (home.path() + "/pelmar/tunnel.json").c_str()), 0);

  const std::string request = frame(R"({"version":1,"action":"status"})");
  UniqueFd first = dialAs(socketPath(), agentUser());
  management.firstClient = first.get();
  ASSERT_EQ(::send(first.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(management.waitFor("first exchange opened"));
  UniqueFd second = dialAs(socketPath(), agentUser());
  ASSERT_EQ(::send(second.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  const std::string connected = frame(
      R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"server_id":"vpn-one","address":"10.8.0.2"}})");
  ASSERT_TRUE(management.waitFor("second exchange opened"));
  EXPECT_EQ(receiveAll(first.get()), connected);
  management.note("first reply received by the client");
  EXPECT_EQ(receiveAll(second.get()), connected);
  // The reply can reach the test before the fake interface has noted its answer.
  EXPECT_TRUE(management.waitFor("second exchange answered"));
  EXPECT_EQ(management.events(), (std::vector<std::string>{
                                     "first exchange opened",
                                     "first exchange answered",
                                     "second exchange opened after the first reply was sent",
                                     "first reply received by the client",
                                     "second exchange answered",
                                 }));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

// A help desk reads what the controller did in its journal: one line per
// refusal and per stop or start carried out, in the order handled.
TEST_F(AgentCommand, JournalsEveryRefusalAndEveryTunnelChange) {
  RunningAgent agent(home.path());
  ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
  const auto send = [&](std::string_view body) {
    UniqueFd fd = dialAs(socketPath(), agentUser());
    return exchange(fd.get(), body);
  };
  EXPECT_EQ(send(R"({"version":1,"action":"status"})"), frame(kDisconnectedReply));
  EXPECT_EQ(send(R"({"version":1,"action":"disconnect"})"), frame(kDisconnectedReply));
  send(R"({"version":1,"action":"connect","server_id":"vpn-one"})");
  send(R"({"version":1,"action":"switch"})");
  send(R"({"version":1,"action":"servers"})");
  send(R"({"version":1,"action":"connect","server_id":"Bad\u001b[31m"})");
  send(R"({"version":1,"action":"login\n"})");
  send(R"({"version":2,"action":"status"})");
  send("not json");
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_EQ(agent.err(),
            "disconnected\n"
            "connect vpn-one: VPN control needs an interactive terminal until the native privilege helper is "
            "installed\n"
            // The reason on a line of its own (no pelmar is installed at the helper's path here).
            "connect vpn-one: root-owned Pelmar VPN helper is not installed\n"
            "switch: VPN control needs an interactive terminal until the native privilege helper is installed\n"
            "switch: root-owned Pelmar VPN helper is not installed\n"
            "servers: sign in first with: pelmar login\n"
            "connect: invalid server ID\n"
            "request: unsupported controller action\n"
            "status: unsupported controller protocol\n"
            "invalid controller request\n");
}

// What a peer the controller refuses hears back. The controller closes such a
// connection as soon as it has read the peer's credentials, which may be
// before the request goes out (the send then fails with EPIPE or ECONNRESET)
// or after; either way the connection ends without a byte of reply.
std::string refusedExchange(int fd, std::string_view body) {
  const std::string bytes = frame(body);
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET)
    return std::string("<send failed: ") + std::strerror(errno) + ">";
  return receiveAll(fd);
}

// Runs as another user that keeps CAP_DAC_OVERRIDE, so the socket's mode and
// its directory's do not keep it out; returns what the controller sent back
// (refusedExchange), or a description of what went wrong.
std::string statusFromAnotherUser(const std::string& path, uid_t uid) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string result;
    // Keep the capabilities across the change of user IDs; the raw system
    // calls change this (single-threaded) child only.
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0 || ::geteuid() != uid) {
      result = "<cannot switch user>";
    } else {
      try {
        UniqueFd fd = dialAs(path, uid);
        result = refusedExchange(fd.get(), R"({"version":1,"action":"status"})");
      } catch (const std::exception& e) {
        result = std::string("<") + e.what() + ">";
      }
    }
    (void)!::write(pipeFds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got = receiveAll(pipeFds[0]);
  ::close(pipeFds[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST_F(AgentCommand, OnlyTheSameUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  RunningAgent agent(home.path());
  ASSERT_EQ(agent.firstLine(), "Pelmar controller ready.\n");
  // Root: closed without a reply.
  UniqueFd root = dialAs(socketPath(), 0);
  EXPECT_EQ(refusedExchange(root.get(), R"({"version":1,"action":"status"})"), "");
  // Another ordinary user who can reach the socket: the same.
  EXPECT_EQ(statusFromAnotherUser(socketPath(), 4242), "");
  // The controller's own user, before and after: served.
  EXPECT_EQ(status(), frame(kDisconnectedReply));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_EQ(agent.err(), "");
}

}  // namespace
}  // namespace pelmar::testing
