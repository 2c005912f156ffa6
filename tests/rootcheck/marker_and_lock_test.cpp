#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "private_system.h"
#include "rootcheck/helper_lock.h"
#include "rootcheck/test_origin.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

class RootOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to shape root-owned paths";
    resetPrivateSystem();
  }
};

constexpr const char* kMarker = "/etc/pelmar/test-origin";

void writeMarker(const std::string& content, unsigned mode = 0600) {
  writeFile(kMarker, content, mode);
  ::chmod(kMarker, mode);
}

using TestOrigin = RootOnly;

TEST_F(TestOrigin, OnlyTheExactRootOwnedMarkerAdmits) {
  struct Case {
    const char* name;
    std::function<void()> shape;
    bool want;
  };
  const Case cases[] = {
      {"exact", [] { writeMarker("http://127.0.0.1:8080\n"); }, true},
      {"missing", [] {}, false},
      {"mode 0644", [] { writeMarker("http://127.0.0.1:8080\n", 0644); }, false},
      {"mode 0400", [] { writeMarker("http://127.0.0.1:8080\n", 0400); }, false},
      {"owned by a user",
       [] {
         writeMarker("http://127.0.0.1:8080\n");
         chownTo(kMarker, 65534, 0);
       },
       false},
      {"no final newline", [] { writeMarker("http://127.0.0.1:8080"); }, false},
      {"carriage return", [] { writeMarker("http://127.0.0.1:8080\r\n"); }, false},
      {"second line", [] { writeMarker("http://127.0.0.1:8080\nhttp://127.0.0.1:8080\n"); }, false},
      {"129 bytes", [] { writeMarker("http://127.0.0.1:8080\n" + std::string(107, '#')); }, false},
      {"symbolic link to a sound marker",
       [] {
         writeFile("/etc/pelmar/real", "http://127.0.0.1:8080\n", 0600);
         std::filesystem::create_symlink("/etc/pelmar/real", kMarker);
       },
       false},
      {"a directory", [] { ::mkdir(kMarker, 0700); }, false},
      {"directory mode 0777",
       [] {
         writeMarker("http://127.0.0.1:8080\n");
         ::chmod("/etc/pelmar", 0777);
       },
       false},
      {"directory owned by a user",
       [] {
         writeMarker("http://127.0.0.1:8080\n");
         chownTo("/etc/pelmar", 65534, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPrivateSystem();
    c.shape();
    EXPECT_EQ(linuxTestOriginAllowed(), c.want);
  }
}

using HelperLock = RootOnly;

std::string lockError(const std::string& dir) {
  auto r = acquireLinuxVPNHelperLock(dir);
  return r ? "ok" : r.error().text();
}

TEST_F(HelperLock, CreatesHoldsAndRefusesASecondHolder) {
  ::mkdir("/run/pelmar", 0700);
  {
    auto first = acquireLinuxVPNHelperLock("/run/pelmar");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(modeOf("/run/pelmar/helper.lock"), 0600u);
    EXPECT_EQ(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(lockError("/run/pelmar"), "another VPN connection is starting");
  }
  EXPECT_EQ(lockError("/run/pelmar"), "ok");
}

TEST_F(HelperLock, RefusesAnUnsafeLockFile) {
  ::mkdir("/run/pelmar", 0700);
  const std::string lock = "/run/pelmar/helper.lock";
  struct Case {
    const char* name;
    std::function<void()> shape;
    std::string want;
  };
  const Case cases[] = {
      {"mode 0644", [&] { writeFile(lock, "", 0644); }, "unsafe VPN helper lock"},
      {"a directory", [&] { ::mkdir(lock.c_str(), 0700); },
       "cannot open VPN helper lock: open /run/pelmar/helper.lock: Is a directory"},
      {"a fifo", [&] { ::mkfifo(lock.c_str(), 0600); }, "unsafe VPN helper lock"},
      {"owned by a user",
       [&] {
         writeFile(lock, "", 0600);
         chownTo(lock, 65534, 65534);
       },
       "VPN helper lock is not root-owned"},
      {"symbolic link",
       [&] {
         writeFile("/run/pelmar/target", "", 0600);
         std::filesystem::create_symlink("/run/pelmar/target", lock);
       },
       "cannot open VPN helper lock: open /run/pelmar/helper.lock: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(lock);
    c.shape();
    EXPECT_EQ(lockError("/run/pelmar"), c.want);
  }
  // Nothing stays open after a refusal.
  const auto fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  std::filesystem::remove_all(lock);
  writeFile(lock, "", 0644);
  EXPECT_EQ(lockError("/run/pelmar"), "unsafe VPN helper lock");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), fds);
}

}  // namespace
}  // namespace pelmar::testing
