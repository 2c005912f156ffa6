// pelmar-devportal refuses what would hand its keys or passwords to others.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

// Runs the program to its end and returns its output, so it suits command lines that are refused;
// a portal that started would go on serving. The input reaches the program only through
// "--accounts -".
ProcessResult devportal(const std::vector<std::string>& args, const std::string& input = "") {
  return runProcess(binaryPath("pelmar-devportal"), args, {.env = baseEnv(), .input = input});
}

TEST(DevportalBinary, RefusesAStateDirectoryOthersCanWriteTo) {
  TempDir tmp;
  const std::string state = tmp / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, 0777 becoming 0755 under 022. chmod sets the bits
  // exactly, so the directory really is writable for others.
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  auto r = devportal({"--accounts", "-", "--state-dir", state, "--listen", "127.0.0.1:0"}, "alice:pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar-devportal: state directory " + state +
                       " must be a directory of this user that others cannot write to\n");
  // Still empty: the refusal comes before any key or certificate is written.
  EXPECT_EQ(listDir(state), std::vector<std::string>{});
}

TEST(DevportalBinary, RefusesAStateDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  TempDir tmp;
  const std::string state = tmp / "state";
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  // The mode is 0755, which others cannot write to, so the foreign owner is the only reason left
  // for the refusal.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto r = devportal({"--accounts", "-", "--state-dir", state, "--listen", "127.0.0.1:0"}, "alice:pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar-devportal: state directory " + state +
                       " must be a directory of this user that others cannot write to\n");
  EXPECT_EQ(listDir(state), std::vector<std::string>{});
}

TEST(DevportalBinary, AccountsComeFromAPrivateFileOrStandardInput) {
  TempDir tmp;
  const std::string accounts = tmp / "accounts";
  // The content is valid, but 0644 lets others read the file, and that alone must be enough to
  // refuse it.
  writeFile(accounts, "alice:pw\n", 0644);
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  };
  // The cases are a readable file, a line without a password, empty input and an option that does
  // not exist. Each stops the program before it serves.
  for (const Case& c : std::initializer_list<Case>{
           {{"--accounts", accounts},
            "",
            "pelmar-devportal: accounts file " + accounts +
                " must be a regular file of this user that others cannot read\n"},
           {{"--accounts", "-"}, "alice\n", "pelmar-devportal: accounts in - take USER:PASSWORD[:ROLE] per line\n"},
           {{"--accounts", "-"}, "", "pelmar-devportal: no accounts: pass --accounts FILE (or - for standard input)\n"},
           {{"--account", "alice:pw"}, "", "pelmar-devportal: unknown option --account\n"},
       }) {
    SCOPED_TRACE(c.err);
    auto r = devportal(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace pelmar::testing
