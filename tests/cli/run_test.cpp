// The dispatcher and error printing, through the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include "base/build_config.h"

#include "base/time.h"
#include "base/unique_fd.h"
#include "ops/device_store.h"
#include "portal/session.h"
#include "store/private_files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using testing::baseEnv;
using testing::pelmarBinary;
using testing::runProcess;

// Runs the built pelmar binary as a child process and compares its exit status and output with
// exact text. The fixture gives a test its own temporary configuration directory, so whatever a
// test plants there, such as a session file, is what the child reads. The core-dump test forks and
// executes the binary itself, since it has to inspect the child while that is still running. It
// plants a session and a tunnel record that both lead to one listening socket. The usage text is
// matched byte for byte, so it has to change together with the program's.
constexpr const char* kUsage =
    "Usage: pelmar login | servers | connect [SERVER] | switch SERVER | status | disconnect | remove-device SERVER | "
    "logout | agent\n";

class Dispatch : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Takes the list by value so the directory can be appended to it. A test that needs
  // XDG_CONFIG_HOME unset or wrong calls baseEnv directly instead.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back("XDG_CONFIG_HOME=" + tmp.path());
    return baseEnv(extra);
  }
};

TEST_F(Dispatch, CommandLinesThatMatchNoRowPrintUsage) {
  // Wrong usage exits with 0 and prints to standard output, leaving standard error empty. The rows
  // cover no argument at all, unknown words, wrong case (Status), surplus arguments, a missing
  // server (switch, remove-device) and an empty string as the command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"help"},
           {"Status"},
           {"session-status", "extra"},
           {"connect", "a", "b"},
           {"logout", "now"},
           {"switch"},
           {"remove-device"},
           {"--version", "extra"},
           {"version"},
           {"doctor", "extra"},
           {"--help", "extra"},
           {"bugreport", "a", "b"},
           {"status", "--json", "extra"},
           {""},
       }) {
    // The first row has no args[0] to read, hence the fixed label for it.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = runProcess(pelmarBinary(), args, {.env = env()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Dispatch, VersionNamesTheReleaseAndTheBuiltInPortal) {
  // The portal line must show the origin built into the binary even though PELMAR_PORTAL names
  // another one.
  auto r = runProcess(pelmarBinary(), {"--version"}, {.env = env({"PELMAR_PORTAL=http://127.0.0.1:9"})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pelmar ") + pelmarVersion + "\nportal: " + approvedPortalOrigin + "\n");
  EXPECT_EQ(r.err, "");
}

// --help: the usage line as it stands, then a line for every command the
// program has, those the usage line leaves out included.
TEST_F(Dispatch, HelpListsEveryCommand) {
  auto r = runProcess(pelmarBinary(), {"--help"}, {.env = env()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.substr(0, std::string(kUsage).size()), kUsage);
  // The leading newline ties a match to the start of a line, and the space after a command keeps a
  // longer word from matching: "\n  login " is not satisfied by login-ui.
  for (const char* listed : {"\n  login ", "\n  servers ", "\n  connect [SERVER] ", "\n  switch SERVER ",
                             "\n  status [--json] ", "\n  disconnect ", "\n  remove-device SERVER ", "\n  logout ",
                             "\n  agent ", "\n  doctor ", "\n  bugreport [FILE] ", "\n  --version ", "\n  --help ",
                             "\nFor other programs: login-ui, session-status, vpn-helper-connect (see man pelmar)\n"}) {
    EXPECT_NE(r.out.find(listed), std::string::npos) << listed;
  }
}

TEST_F(Dispatch, SessionStatusReportsTheSessionState) {
  // No session at all.
  auto r = runProcess(pelmarBinary(), {"session-status"}, {.env = env()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");

  const std::string origin = "http://127.0.0.1:9";
  const std::string future = formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  // The expiry lies an hour ahead, so in the runs below the outcome turns on the origin stored
  // here and the one the child is given. The test starts no server at that address; the session is
  // judged from the file.
  testing::writeFile(
      tmp / "pelmar/session.json",
      R"({"origin":")" + origin + R"(","username":"alice","cookie":"SECRETCOOKIE","expires_at":")" + future + "\"}",
      0600);
  ::chmod((tmp / "pelmar").c_str(), 0700);

  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env({"PELMAR_PORTAL=" + origin})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Without PELMAR_PORTAL the child uses another origin than the stored one, so a session that has
  // not expired is still refused.
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: portal changed; run: pelmar login\n");

  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env({"PELMAR_PORTAL=http://[::1]:9"})});
  EXPECT_EQ(r.err, "pelmar: portal changed; run: pelmar login\n");

  // The text null is valid JSON but holds no session; it is reported as an expired session, not as
  // a parse error.
  testing::writeFile(tmp / "pelmar/session.json", "null", 0600);
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env({"PELMAR_PORTAL=" + origin})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: session expired; run: pelmar login\n");
  EXPECT_EQ(r.err.find("SECRETCOOKIE"), std::string::npos);
}

TEST_F(Dispatch, ConfigDirErrorsArePrintedWithThePrefix) {
  // Uses baseEnv because env() would append a usable XDG_CONFIG_HOME.
  auto r = runProcess(pelmarBinary(), {"session-status"}, {.env = baseEnv({"XDG_CONFIG_HOME=relative"})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: path in $XDG_CONFIG_HOME is relative\n");
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = baseEnv()});
  EXPECT_EQ(r.err, "pelmar: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
}

// The "Max core file size" line of a running process: "<soft> <hard>".
std::string coreLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    // "Max core file size" is 18 characters long, so the rest of the line starts with the padding
    // before the two limits. The extraction skips that padding: a line ending in "0   0   bytes"
    // gives "0 0".
    std::istringstream fields(line.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  // Reached when the file cannot be opened or has no such line; the empty result then fails the
  // comparison with "0 0".
  return "";
}

// Each command is caught while it waits on a peer that never answers (the
// portal, or the VPN's control port): by then it must have switched core
// dumps off, though it started with them on.
TEST_F(Dispatch, EveryCommandSwitchesCoreDumpsOffBeforeItsWork) {
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &inherited), 0);
  // With a hard limit of 0 the child could not be started with dumps on, and the test would prove
  // nothing.
  if (inherited.rlim_max == 0) GTEST_SKIP() << "core dumps are off for this test already";

  // Listens but does not accept while a command runs: the kernel completes the connection, and the
  // command then waits for an answer that does not come.
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one; getsockname below reads it back.
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  {
    const Env home = testing::testEnv(systemClock(), tmp.path());
    ASSERT_TRUE(saveSession(home, {origin, "alice", Secret(std::string(43, 'c')),
                                   std::chrono::system_clock::now() + std::chrono::hours(1)}));
    // The tunnel record names the same port as the portal origin, so a command ends up at this
    // socket whichever peer it calls first.
    ASSERT_TRUE(saveTunnelState(home, TunnelState("vpn-one", port, Secret(std::string(43, 'p')))));
    // remove-device reads the device's saved profile before anything else.
    auto device = devicePath(home, "alice", "vpn-one");
    ASSERT_TRUE(device);
    std::filesystem::create_directories(std::filesystem::path(*device).parent_path());
    // Gives the owner alone access to each folder from the device file's up to, but not including,
    // tmp. The loop ends because the device path lies below tmp.
    for (auto dir = std::filesystem::path(*device).parent_path(); dir != tmp.path(); dir = dir.parent_path())
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ASSERT_TRUE(writePrivate(home, *device, "# Device: device-6\n"));
  }
  const std::vector<std::string> environment = env({"PELMAR_PORTAL=" + origin});

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"disconnect"}, {"servers"}, {"logout"}, {"remove-device", "vpn-one"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{pelmarBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv and envCopy, so neither vector may change once
    // they are collected. execve needs both lists to end in a null pointer.
    std::vector<char*> argvC, envC;
    for (std::string& a : argv)
      argvC.push_back(a.data());
    argvC.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    for (std::string& e : envCopy)
      envC.push_back(e.data());
    envC.push_back(nullptr);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Raises the soft limit to the inherited hard one, which needs no privilege. Limits survive
      // execve, so the command starts with dumps on.
      const rlimit on{inherited.rlim_max, inherited.rlim_max};
      ::setrlimit(RLIMIT_CORE, &on);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argvC[0], argvC.data(), envC.data());
      ::_exit(127);
    }
    // A pending connection means the command is at its peer, past its start.
    pollfd waiting{silent.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 10000);
    // Has to come before the kill and waitpid, since the process's /proc entry disappears once it
    // is reaped.
    const std::string limit = coreLimitOf(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked after the child is killed and reaped, so a failure here leaves no process behind.
    ASSERT_EQ(ready, 1) << "the command never reached its peer";
    EXPECT_EQ(limit, "0 0");
    // Takes the finished command's connection off the queue and closes it. Left there, it would
    // make the next round's poll return at once, before the new command had reached its peer.
    UniqueFd(::accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
}

}  // namespace
}  // namespace pelmar
