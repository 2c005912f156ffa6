#include "rootcheck/root_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "private_system.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

std::string walk(std::string_view path, bool executable) {
  auto r = rootOwnedPath(path, executable);
  return r ? "ok" : r.error().text();
}

TEST(CleanPath, CollapsesLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "."},
           {"/", "/"},
           {"//usr//local/./bin/pelmar/", "/usr/local/bin/pelmar"},
           {"/usr/local/../local/bin/pelmar", "/usr/local/bin/pelmar"},
           {"/../usr", "/usr"},
           {"a/../../b", "../b"},
           {"./a/.", "a"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

// Rows that hold for any user on any Debian machine.
TEST(RootOwnedPath, ChecksWhatAnyUserCanSee) {
  TempDir tmp;
  writeFile(tmp / "f", "x", 0600);
  struct Case {
    std::string path;
    bool executable;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", false, "invalid privileged path"},
           {"usr/sbin/openvpn", true, "invalid privileged path"},
           {"/", false, "invalid privileged path"},
           {"//./", false, "invalid privileged path"},
           {"/usr/bin/sudo", true, "ok"},
           {"/usr//bin/./sudo", true, "ok"},
           {"/usr/bin", false, "ok"},
           {"/usr/bin", true, "privileged executable is invalid"},
           {"/usr/bin/sudo", false, "privileged directory is invalid"},
           {"/usr/bin/sudo/x", false, "unsafe privileged path: /usr/bin/sudo/x"},
           {"/no-such-dir/pelmar", true, "unsafe privileged path: /no-such-dir/pelmar"},
           // /tmp is world-writable: the walk stops there, naming it.
           {tmp / "f", true, "privileged path is not root-owned: " + tmp / "f"},
       }) {
    SCOPED_TRACE(c.path);
    if (::geteuid() == 0 && c.path.starts_with(tmp.path())) continue;  // root owns it
    EXPECT_EQ(walk(c.path, c.executable), c.want);
  }
  EXPECT_EQ(walk("/tmp", false), "unsafe privileged path: /tmp");
}

// The fixed paths shaped as root in a private mount namespace.
class RootWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to shape root-owned paths";
    resetPrivateSystem();
  }
};

TEST_F(RootWalk, InstalledProgramRows) {
  const std::string program = "/usr/local/bin/pelmar";
  struct Case {
    const char* name;
    std::function<void()> shape;
    std::string want;
  };
  const Case cases[] = {
      {"sound", [] {}, "ok"},
      {"owner execute bit only", [] { installProgram(0700); }, "ok"},
      {"no execute bit", [] { installProgram(0644); }, "privileged executable is invalid"},
      {"group-writable", [] { installProgram(0775); }, "unsafe privileged path: /usr/local/bin/pelmar"},
      {"other-writable", [] { installProgram(0757); }, "unsafe privileged path: /usr/local/bin/pelmar"},
      {"group-writable directory", [] { ::chmod("/usr/local/bin", 0775); }, "unsafe privileged path: /usr/local/bin"},
      {"missing", [] { ::unlink("/usr/local/bin/pelmar"); }, "unsafe privileged path: /usr/local/bin/pelmar"},
      {"symbolic link to a sound program",
       [] {
         std::filesystem::rename("/usr/local/bin/pelmar", "/usr/local/bin/real");
         std::filesystem::create_symlink("/usr/local/bin/real", "/usr/local/bin/pelmar");
       },
       "unsafe privileged path: /usr/local/bin/pelmar"},
      {"a directory",
       [] {
         ::unlink("/usr/local/bin/pelmar");
         ::mkdir("/usr/local/bin/pelmar", 0755);
       },
       "privileged executable is invalid"},
      {"owned by a user", [] { chownTo("/usr/local/bin/pelmar", 65534, 0); },
       "privileged path is not root-owned: /usr/local/bin/pelmar"},
      {"directory owned by a user", [] { chownTo("/usr/local/bin", 65534, 65534); },
       "privileged path is not root-owned: /usr/local/bin"},
      // The owning group is not examined.
      {"group of a user", [] { chownTo("/usr/local/bin/pelmar", 0, 65534); }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPrivateSystem();
    c.shape();
    EXPECT_EQ(walk(program, true), c.want);
    EXPECT_EQ(walk("//usr/local/./bin//pelmar", true), c.want);
  }
}

TEST_F(RootWalk, RuntimeDirectoryRows) {
  EXPECT_EQ(walk("/run/pelmar", false), "unsafe privileged path: /run/pelmar");
  ::mkdir("/run/pelmar", 0700);
  EXPECT_EQ(walk("/run/pelmar", false), "ok");
  ::chmod("/run/pelmar", 0755);
  EXPECT_EQ(walk("/run/pelmar", false), "ok");
  chownTo("/run/pelmar", 65534, 65534);
  EXPECT_EQ(walk("/run/pelmar", false), "privileged path is not root-owned: /run/pelmar");
  ::rmdir("/run/pelmar");
  writeFile("/run/pelmar", "", 0600);
  EXPECT_EQ(walk("/run/pelmar", false), "privileged directory is invalid");
  // An ancestor that is not a directory.
  EXPECT_EQ(walk("/run/pelmar/x", false), "unsafe privileged path: /run/pelmar/x");
}

}  // namespace
}  // namespace pelmar::testing
