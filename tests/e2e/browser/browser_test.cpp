// A real browser end to end: headless Chromium loads the test extension,
// whose service worker calls chrome.runtime.sendNativeMessage; the browser
// finds browser-bridge through the manifest `--install` wrote and starts it
// once per message; the bridge asks a running `pelmar agent`.
//
// The browser, the bridge and the controller run as one desktop user: the
// test's own, or "nobody" when the test runs as root (the controller refuses
// root, and refuses peers of another user).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "devportal.h"
#include "portal/session.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kExtensionID = "djongaljckiiekbknbmhbdlifbkgamnj";
constexpr const char* kOtherID = "abcdefghijklmnopabcdefghijklmnop";
constexpr uid_t kNobody = 65534;

bool haveChromium() {
  return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

// As root, the desktop user is "nobody".
std::vector<std::string> asDesktopUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A child with its standard input and output on pipes, read line by line
// under a bound; standard error goes to the test's log. Killed with its
// process group at the end (the browser's native hosts included).
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> a, e;
    for (auto& s : argv)
      a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env)
      e.push_back(s.data());
    e.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, a[0], &actions, &attr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { stop(SIGKILL); }

  void writeLine(const std::string& line) {
    const std::string data = line + "\n";
    if (::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("write to child failed");
    }
  }
  // The next line, or nothing when the child ended or stayed silent for 90 s.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Closes its input, asks it to end with sig, and waits up to 15 s before
  // killing the whole group.
  int stop(int sig) {
    if (pid_ <= 0) return status_;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (sig != 0) ::kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 150; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (i == 149) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      ::usleep(100000);
    }
    ::kill(-pid_, SIGKILL);  // whatever the child left in its group
    ::close(out_);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  std::string buf_;
};

class BrowserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveChromium()) GTEST_SKIP() << "needs /usr/bin/chromium and /usr/bin/python3";
    // Private copies the desktop user can run, whatever the build directory's modes.
    fs::create_directories(home / "bin");
    fs::copy_file(testing::binaryPath("browser-bridge"), bridge);
    fs::copy_file(testing::pelmarBinary(), pelmar);
    fs::copy(fs::path(PELMAR_E2E_BROWSER_DIR) / "extension", extension, fs::copy_options::recursive);
    // Chromium's own default profile, as after its first start.
    fs::create_directories(home / ".config/chromium");
  }
  void TearDown() override {
    if (::geteuid() == 0) chownHome(0);  // so that TempDir can remove it whatever was written
  }

  // Hands the home directory to the desktop user.
  void chownHome(uid_t uid) {
    if (::geteuid() != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home.path().c_str(), uid, uid), 0);
  }
  std::vector<std::string> env() const { return testing::baseEnv({"HOME=" + home.path(), "TMPDIR=/tmp"}); }

  void install(const std::string& id) {
    auto argv = asDesktopUser({bridge, "--install", id});
    const std::string exe = argv.front();
    argv.erase(argv.begin());
    const auto r = testing::runProcess(exe, argv, {.env = env()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Installed Chrome native host at " + home.path() +
                         "/.config/google-chrome/NativeMessagingHosts/com.pelmar.access.json\n"
                         "Installed Chromium native host at " +
                         home.path() + "/.config/chromium/NativeMessagingHosts/com.pelmar.access.json\n");
  }

  void startBrowser() {
    browser = std::make_unique<Child>(
        asDesktopUser({"/usr/bin/python3", PELMAR_E2E_BROWSER_DIR "/cdp_pipe.py", "--user-data-dir",
                       home / ".config/chromium", "--extension", extension, "--id", kExtensionID}),
        env());
    const auto ready = browser->readLine();
    ASSERT_TRUE(ready) << "the browser did not start";
    ASSERT_EQ(json::parse(*ready), json({{"ready", true}}));
  }
  // One sendNativeMessage call from the extension; its reply and error.
  json call(const json& message, const std::string& host = "com.pelmar.access") {
    browser->writeLine(json({{"host", host}, {"message", message}}).dump());
    const auto line = browser->readLine();
    if (!line) return json({{"driver", "no answer"}});
    return json::parse(*line);
  }
  static json reply(const json& body) { return json({{"reply", body}}); }

  testing::TempDir home;
  std::string bridge = home / "bin/browser-bridge";
  std::string pelmar = home / "bin/pelmar";
  std::string extension = home / "extension";
  std::unique_ptr<Child> browser;
};

const json kStatus = {{"version", 1}, {"action", "status"}};

TEST_F(BrowserE2E, ExtensionReachesTheInstalledBridgeWithoutController) {
  chownHome(kNobody);
  install(kExtensionID);
  startBrowser();
  EXPECT_EQ(call(kStatus),
            reply({{"version", 1}, {"ok", true}, {"status", {{"state", "unavailable"}, {"can_control", false}}}}));
  EXPECT_EQ(call({{"version", 1}, {"action", "connect"}, {"server_id", "vpn-one"}}),
            reply({{"version", 1}, {"ok", false}, {"error", "Desktop client is not available"}}));
  EXPECT_EQ(call({{"version", 1}, {"action", "login"}}),
            reply({{"version", 1}, {"ok", false}, {"error", "Unsupported request"}}));
  EXPECT_EQ(call(kStatus, "com.pelmar.other"), json({{"error", "Specified native messaging host not found."}}));

  // The manifest is read again for every message: another extension's ID
  // locks this one out.
  install(kOtherID);
  EXPECT_EQ(call(kStatus), json({{"error", "Access to the specified native messaging host is forbidden."}}));
  EXPECT_EQ(browser->stop(0), 0);
}

TEST_F(BrowserE2E, ExtensionTalksToTheRunningController) {
  devportal::Options o;
  o.Accounts = {{"alice", "alice-pw", "user", {}}};
  o.Servers = {{"vpn-one", "VPN One", "127.0.0.1", 1194, "vpn-one.example"},
               {"vpn-two", "VPN Two", "vpn2.example", 443, "vpn-two.example"}};
  auto portal = devportal::DevPortal::start(o);
  ASSERT_TRUE(portal) << portal.error().text();
  testing::ManagementServer management;  // a connected OpenVPN's management interface
  {
    const Env config = testing::testEnv(systemClock(), home / ".config");
    auto cookie = (*portal)->createSession("alice");
    ASSERT_TRUE(cookie) << cookie.error().text();
    auto saved = saveSession(config, {(*portal)->origin(), "alice", Secret(*cookie),
                                      std::chrono::system_clock::now() + std::chrono::hours(1)});
    ASSERT_TRUE(saved) << saved.error().text();
    auto tunnel = saveTunnelState(config, TunnelState("vpn-one", management.port(), Secret(management.password())));
    ASSERT_TRUE(tunnel) << tunnel.error().text();
  }
  chownHome(kNobody);
  install(kExtensionID);

  auto agentEnv = env();
  agentEnv.push_back("PELMAR_PORTAL=" + (*portal)->origin());
  Child agent(asDesktopUser({pelmar, "agent"}), agentEnv);
  ASSERT_EQ(agent.readLine(), "Pelmar controller ready.");
  startBrowser();

  EXPECT_EQ(
      call(kStatus),
      reply({{"version", 1},
             {"ok", true},
             {"status",
              {{"state", "connected"}, {"can_control", true}, {"server_id", "vpn-one"}, {"address", "10.8.0.2"}}}}));
  EXPECT_EQ(call({{"version", 1}, {"action", "servers"}}),
            reply({{"version", 1},
                   {"ok", true},
                   {"status",
                    {{"state", "connected"}, {"can_control", true}, {"server_id", "vpn-one"}, {"address", "10.8.0.2"}}},
                   {"servers", {{{"id", "vpn-one"}, {"name", "VPN One"}}, {{"id", "vpn-two"}, {"name", "VPN Two"}}}}}));
  // The controller's own refusal stays on the desktop.
  EXPECT_EQ(call({{"version", 1}, {"action", "switch"}}),
            reply({{"version", 1}, {"ok", false}, {"error", "Local client rejected request"}}));
  const json disconnected = {{"state", "disconnected"}, {"can_control", false}};
  EXPECT_EQ(call({{"version", 1}, {"action", "disconnect"}}),
            reply({{"version", 1}, {"ok", true}, {"status", disconnected}}));
  EXPECT_EQ(management.commands().back(), "signal SIGTERM");
  EXPECT_EQ(call(kStatus), reply({{"version", 1}, {"ok", true}, {"status", disconnected}}));

  EXPECT_EQ(browser->stop(0), 0);
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  EXPECT_FALSE(testing::exists(home / ".config/pelmar/agent.sock"));
}

// As root, in the private namespaces of tests/e2e/sandbox.sh: the extension
// connects through the controller, real sudo, the helper and OpenVPN.
TEST(BrowserSandbox, ExtensionConnectsAndDisconnectsThroughTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (private namespaces, sudo, OpenVPN)";
  if (!haveChromium()) GTEST_SKIP() << "needs /usr/bin/chromium and /usr/bin/python3";
  const auto r =
      testing::runProcess(PELMAR_E2E_BROWSER_DIR "/../sandbox.sh", {"--", PELMAR_E2E_BROWSER_DIR "/sandbox_steps.sh"},
                          {.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PELMAR_BIN_DIR=" PELMAR_BIN_DIR},
                           .timeout = std::chrono::seconds(180)});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string disconnected = R"({"reply": {"version": 1, "ok": true, "status": {"state": "disconnected", )"
                                   R"("can_control": true}}})"
                                   "\n";
  const std::string connected = R"({"reply": {"version": 1, "ok": true, "status": {"state": "connected", )"
                                R"("can_control": true, "server_id": "vpn-one", "address": "10.8.0.2"}}})"
                                "\n";
  EXPECT_EQ(r.out,
            "login-ui exit 0\n"
            "Installed Chrome native host at /run/sandbox/home/.config/google-chrome/NativeMessagingHosts/"
            "com.pelmar.access.json\n"
            "Installed Chromium native host at /run/sandbox/home/.config/chromium/NativeMessagingHosts/"
            "com.pelmar.access.json\n"
            "agent: Pelmar controller ready.\n"
            "{\"ready\": true}\n" +
                disconnected + connected + connected + disconnected + disconnected +
                "driver exit 0\n"
                "openvpn clients 0\n"
                "agent exit 0\n");
}

}  // namespace
}  // namespace pelmar
