// The dispatcher and error printing, through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include "base/build_config.h"

#include "base/time.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::baseEnv;
using testing::pelmarBinary;
using testing::runProcess;

// session-status and --version are accepted by the binary, as the tests below show, but are not
// listed in this text.
constexpr const char* kUsage =
    "Usage: pelmar login | servers | connect [SERVER] | switch SERVER | status | disconnect | remove-device SERVER | "
    "logout | agent\n";

// Points the binary's configuration at a temporary directory, so no session of the user running
// the tests is read.
class Dispatch : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back("XDG_CONFIG_HOME=" + tmp.path());
    return baseEnv(extra);
  }
};

TEST_F(Dispatch, CommandLinesThatMatchNoRowPrintUsage) {
  // Each line misses a command by one thing: a missing or surplus argument, a different letter
  // case, or a name that is not a command. Such a line is not treated as a failure: usage goes to
  // standard output and the status is 0.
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
           {""},
       }) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = runProcess(pelmarBinary(), args, {.env = env()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Dispatch, VersionNamesTheReleaseAndTheBuiltInPortal) {
  // The override is set on purpose: the output must still show the compiled-in origin.
  auto r = runProcess(pelmarBinary(), {"--version"}, {.env = env({"PELMAR_PORTAL=http://127.0.0.1:9"})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("pelmar ") + pelmarVersion + "\nportal: " + approvedPortalOrigin + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Dispatch, SessionStatusReportsTheSessionState) {
  // No session at all.
  auto r = runProcess(pelmarBinary(), {"session-status"}, {.env = env()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: sign in first with: pelmar login\n");

  const std::string origin = "http://127.0.0.1:9";
  // An hour ahead, so expiry cannot be the cause of the refusals that follow.
  const std::string future = formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
  testing::writeFile(
      tmp / "pelmar/session.json",
      R"({"origin":")" + origin + R"(","username":"alice","cookie":"SECRETCOOKIE","expires_at":")" + future + "\"}",
      0600);
  ::chmod((tmp / "pelmar").c_str(), 0700);

  // With a matching origin the answer is the exit status alone.
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env({"PELMAR_PORTAL=" + origin})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Without the override the client uses another portal than the one saved in the session, so the
  // session does not count.
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: portal changed; run: pelmar login\n");

  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env({"PELMAR_PORTAL=http://[::1]:9"})});
  EXPECT_EQ(r.err, "pelmar: portal changed; run: pelmar login\n");

  // null is valid JSON without any of the fields, and is reported as an expired session, not as a
  // parse error.
  testing::writeFile(tmp / "pelmar/session.json", "null", 0600);
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = env({"PELMAR_PORTAL=" + origin})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: session expired; run: pelmar login\n");
  EXPECT_EQ(r.err.find("SECRETCOOKIE"), std::string::npos);
}

TEST_F(Dispatch, ConfigDirErrorsArePrintedWithThePrefix) {
  // Uses baseEnv directly, since env() would add a usable XDG_CONFIG_HOME.
  auto r = runProcess(pelmarBinary(), {"session-status"}, {.env = baseEnv({"XDG_CONFIG_HOME=relative"})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: path in $XDG_CONFIG_HOME is relative\n");
  r = runProcess(pelmarBinary(), {"session-status"}, {.env = baseEnv()});
  EXPECT_EQ(r.err, "pelmar: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
}

}  // namespace
}  // namespace pelmar
