// The helper lock: one holder at a time, and no unsafe lock file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "private_system.h"
#include "rootcheck/helper_lock.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

using HelperLock = PrivateSystemTest;

std::string lockError(const std::string& dir) {
  auto r = acquireHelperLock(dir);
  return r ? "ok" : r.error().text();
}

TEST_F(HelperLock, CreatesHoldsAndRefusesASecondHolder) {
  ::mkdir("/run/pelmar", 0700);
  {
    auto first = acquireHelperLock("/run/pelmar");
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
