// The rename that replaces a private file must reach the disk: after it,
// writePrivate flushes the directory. This program stands in for fsync (it is
// linked ahead of the C library's) to see which descriptors are flushed and to
// make a directory flush fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "store/private_files.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace {

std::vector<std::string> flushedDirs;
bool failDirFlush = false;

std::string pathOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    flushedDirs.push_back(pathOf(fd));
    if (failDirFlush) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace pelmar {
namespace {

using testing::readFile;
using testing::TempDir;

TEST(DurableWrite, DirectoryIsFlushedAfterTheRename) {
  TempDir tmp;
  testing::FakeClock clock;
  const Env env = testing::testEnv(clock, tmp.path());
  const std::string dir = tmp / "pelmar";
  flushedDirs.clear();
  ASSERT_TRUE(writePrivate(env, dir + "/tunnel.json", "{}"));
  EXPECT_EQ(flushedDirs, std::vector<std::string>{dir});
}

TEST(DurableWrite, FailedDirectoryFlushIsReported) {
  TempDir tmp;
  testing::FakeClock clock;
  const Env env = testing::testEnv(clock, tmp.path());
  const std::string dir = tmp / "pelmar";
  failDirFlush = true;
  auto written = writePrivate(env, dir + "/tunnel.json", "{}");
  failDirFlush = false;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "sync " + dir + ": Input/output error");
}

}  // namespace
}  // namespace pelmar
