/*
 * Runs writePrivate, readPrivate and secureDir against real files in a temporary directory and
 * checks both the returned result and what is left on disk. The first fixture exercises a file and
 * its own directory, the second the chain of directories from the pelmar directory down to the
 * file. Refusals are told apart by their exact error text, so rewording a message in the store
 * breaks these tests. After a refused or failed write the tests look at the old content again,
 * since an error alone would not prove that nothing was touched.
 */
#include "store/private_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar {
namespace {

using testing::exists;
using testing::listDir;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Members initialise in declaration order, and dir is built from tmp and file from dir, so their
// order must stay.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask can clear bits from the mode given to mkdir; the chmod after it makes the mode
    // exactly 0700.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::chmod(dir.c_str(), 0700);
  }
  TempDir tmp;
  testing::FakeClock clock;
  // No config directory: only the file's own directory is looked at.
  const Env env = testing::testEnv(clock);
  std::string dir = tmp / "pelmar";
  std::string file = dir + "/session.json";
};

TEST_F(PrivateFiles, WriteCreatesPrivateFileAndReadReturnsIt) {
  ASSERT_TRUE(writePrivate(env, file, "hello"));
  EXPECT_EQ(modeOf(file), 0600u);
  auto data = readPrivate(env, file, 4096);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "hello");
  ASSERT_TRUE(writePrivate(env, file, "replaced"));
  EXPECT_EQ(*readPrivate(env, file, 4096), "replaced");
  // Two writes leave a single entry, so neither left a temporary file beside the target.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"session.json"});
}

TEST_F(PrivateFiles, SecureDirCreatesMissingParentsPrivate) {
  const std::string deep = tmp / "a/b/c";
  // The umask is fixed so that the result does not depend on the caller's: under 022 a directory
  // made with 0777 would end up 0755 and fail the checks below. It is put back before the first
  // assertion, which could leave the test early.
  const mode_t old = ::umask(022);
  auto made = secureDir(deep);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
}

TEST_F(PrivateFiles, ReadRefusesWideDirectoryAndWriteRepairsIt) {
  ASSERT_TRUE(writePrivate(env, file, "x"));
  ::chmod(dir.c_str(), 0755);
  auto data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar directory");
  EXPECT_EQ(modeOf(dir), 0755u) << "a read repairs nothing";
  // The same 0755 directory that stopped the read is narrowed to 0700 by the write, which then
  // succeeds.
  ASSERT_TRUE(writePrivate(env, file, "y"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(*readPrivate(env, file, 4096), "y");
}

TEST_F(PrivateFiles, WrongFileModeIsRefusedByReadAndWrite) {
  // Unlike a wide directory, a wide file is not repaired by a write: both its content and its 0644
  // mode must survive.
  writeFile(file, "old", 0644);
  auto data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar file");
  auto written = writePrivate(env, file, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "unsafe existing Pelmar file");
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(modeOf(file), 0644u);
}

TEST_F(PrivateFiles, SymbolicLinksAreRefused) {
  const std::string elsewhere = tmp / "elsewhere";
  // The target directory is 0700 and the target file 0600, so the link itself is the only ground
  // for refusal.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  writeFile(elsewhere + "/real.json", "secret", 0600);
  ASSERT_EQ(::symlink((elsewhere + "/real.json").c_str(), file.c_str()), 0);
  auto data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar file");
  auto written = writePrivate(env, file, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "unsafe existing Pelmar file");
  EXPECT_EQ(readFile(elsewhere + "/real.json"), "secret");

  // Now the link stands in for the directory, while the file behind it is a regular one.
  const std::string linkDir = tmp / "linked";
  ASSERT_EQ(::symlink(elsewhere.c_str(), linkDir.c_str()), 0);
  auto secured = secureDir(linkDir);
  ASSERT_FALSE(secured);
  EXPECT_EQ(secured.error().text(), "unsafe Pelmar directory");
  data = readPrivate(env, linkDir + "/real.json", 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar directory");
  written = writePrivate(env, linkDir + "/real.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "unsafe Pelmar directory");
}

TEST_F(PrivateFiles, NonRegularEntriesAreRefused) {
  // The directory has 0600, the mode a private file must have, so its type and not its mode has to
  // cause the refusal.
  ASSERT_EQ(::mkdir(file.c_str(), 0600), 0);
  auto data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar file");
  auto written = writePrivate(env, file, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "unsafe existing Pelmar file");
  const std::string fifo = dir + "/fifo";
  // Opening a FIFO for reading blocks until a writer appears, so a read that opened it in blocking
  // mode would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  data = readPrivate(env, fifo, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar file");
}

TEST_F(PrivateFiles, CapAcceptsExactlyTheLimit) {
  writeFile(file, std::string(4096, 'a'), 0600);
  auto data = readPrivate(env, file, 4096);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 4096u);
  // One byte over the cap is refused outright; the caller never gets the first 4096 bytes as if
  // they were the whole file.
  writeFile(file, std::string(4097, 'a'), 0600);
  data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar file");
}

TEST_F(PrivateFiles, MissingDirectoryOrFileIsNotExist) {
  auto data = readPrivate(env, tmp / "absent/session.json", 4096);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().isNotExist());
  data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().isNotExist());
  ::chmod(dir.c_str(), 0750);
  // The file is still missing, yet the 0750 directory is what gets reported: the directory is
  // judged before the file is looked for.
  data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_FALSE(data.error().isNotExist());
  EXPECT_EQ(data.error().text(), "unsafe Pelmar directory");
}

// A write that fails midway (the file-size limit strikes during the write)
// leaves the old content and no temporary file. The limit applies to root
// too, so this runs the same for every user.
TEST_F(PrivateFiles, FailedWriteLeavesOldFileAndNoTemporary) {
  ASSERT_TRUE(writePrivate(env, file, "old content"));
  // The size limit and the ignored signal belong to the child process and end with it, so later
  // tests can write freely.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past 1024 bytes returns an error instead of killing the child;
    // the 65536 bytes below cannot fit.
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child passes its verdict on as exit status, 0 only for the expected error, and leaves by
    // _exit so that no destructors run in it.
    auto r = writePrivate(env, file, std::string(64 * 1024, 'n'));
    ::_exit(!r && r.error().text().starts_with("write ") && r.error().text().ends_with("File too large") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should fail with the system error";
  EXPECT_EQ(readFile(file), "old content");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"session.json"});
}

// Below the pelmar directory, every directory on the way to the file is held
// to the parent's rules: a linked or wide "profiles" must not lead a read or
// a write into another directory.
class PrivateTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secureDir(root + "/profiles/alice"));
    // This tree mirrors the one below profiles, so a followed link would find a file of the same
    // name and could read or overwrite it.
    ASSERT_TRUE(secureDir(elsewhere + "/alice"));
    writeFile(elsewhere + "/alice/vpn1.ovpn", "someone else's key");
  }
  TempDir tmp;
  testing::FakeClock clock;
  // With tmp as configuration directory, root is the pelmar directory and the checks cover each
  // level from there to the file's parent.
  const Env env = testing::testEnv(clock, tmp.path());
  std::string root = tmp / "pelmar";
  std::string elsewhere = tmp / "elsewhere";
  std::string file = root + "/profiles/alice/vpn1.ovpn";
};

TEST_F(PrivateTree, LinkedDirectoryAboveTheParentIsRefused) {
  // rmdir takes only empty directories, hence the inner one first. Through the link, alice is
  // still a real private directory, so checking just the file's parent would miss the swap.
  ASSERT_EQ(::rmdir((root + "/profiles/alice").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/profiles").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/profiles").c_str()), 0);
  auto data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar directory");
  auto written = writePrivate(env, file, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "unsafe Pelmar directory");
  EXPECT_EQ(readFile(elsewhere + "/alice/vpn1.ovpn"), "someone else's key");
}

TEST_F(PrivateTree, WideDirectoryAboveTheParentIsRefusedByReadAndRepairedByWrite) {
  ASSERT_TRUE(writePrivate(env, file, "mine"));
  ::chmod((root + "/profiles").c_str(), 0755);
  auto data = readPrivate(env, file, 4096);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "unsafe Pelmar directory");
  ASSERT_TRUE(writePrivate(env, file, "again"));
  EXPECT_EQ(modeOf(root + "/profiles"), 0700u);
  EXPECT_EQ(*readPrivate(env, file, 4096), "again");
}

TEST_F(PrivateTree, DirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  ASSERT_TRUE(writePrivate(env, file, "mine"));
  // Each level is handed over alone and returned at the end of its round, so a refusal points to
  // that one directory. A foreign owner, unlike a wide mode, is not repaired by a write.
  for (const std::string& dir : {root, root + "/profiles", root + "/profiles/alice"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto data = readPrivate(env, file, 4096);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text(), "unsafe Pelmar directory");
    auto written = writePrivate(env, file, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "unsafe Pelmar directory");
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(*readPrivate(env, file, 4096), "mine");
}

}  // namespace
}  // namespace pelmar
