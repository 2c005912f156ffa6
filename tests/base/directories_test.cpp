/*
 * Runs makeDirAll on paths under a temporary directory and checks the resulting permission bits
 * and the exact error text. The mode test fixes the umask first, because the expected bits depend
 * on it, and mixes directories that exist with ones that must be made. The error test puts a plain
 * file at the end or in the middle of the path.
 */
#include "base/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::modeOf;
using testing::TempDir;
using testing::writeFile;

// The umask belongs to the whole process, so the old one is put back when the scope ends;
// otherwise later tests would create files under this mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(MakeDirAll, MakesEveryMissingParent) {
  ScopedUmask mask(022);
  TempDir dir;
  // 0750 has no bits in common with the mask 022, so the directory starts with exactly this mode.
  ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0750), 0);
  // Under umask 022 a request for 0777 gives 0777 & ~022 = 0755, while exactMode keeps 0777, for
  // the parent made on the way as well as the last directory.
  ASSERT_TRUE(makeDirAll(dir / "kept/a/b", 0777));
  ASSERT_TRUE(makeDirAll(dir / "kept/x/y", 0777, {.exactMode = true}));
  EXPECT_EQ(modeOf(dir / "kept"), 0750u) << "an existing directory keeps its mode";
  EXPECT_EQ(modeOf(dir / "kept/a"), 0755u);
  EXPECT_EQ(modeOf(dir / "kept/a/b"), 0755u);
  EXPECT_EQ(modeOf(dir / "kept/x"), 0777u);
  EXPECT_EQ(modeOf(dir / "kept/x/y"), 0777u);
  EXPECT_TRUE(makeDirAll(dir / "kept/a/b", 0700)) << "an existing path";
  EXPECT_TRUE(makeDirAll(dir / "kept/a/b/", 0700)) << "a final slash";
  EXPECT_EQ(modeOf(dir / "kept/a/b"), 0755u);
}

// The error names the entry in the way, in the caller's words.
TEST(MakeDirAll, AnEntryThatIsNoDirectory) {
  TempDir dir;
  writeFile(dir / "file", "");
  struct Case {
    std::string path;
    MakeDirOptions options;
    std::string want;
  };
  for (const Case& c : {
           Case{dir / "file", {}, "mkdir " + (dir / "file") + ": Not a directory"},
           Case{dir / "file/a/b", {}, "mkdir " + (dir / "file") + ": Not a directory"},
           Case{dir / "file/a",
                {.exactMode = true, .notDirectory = "not a directory"},
                "mkdir " + (dir / "file") + ": not a directory"},
       }) {
    SCOPED_TRACE(c.path);
    auto made = makeDirAll(c.path, 0700, c.options);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.want);
    // The errno stays ENOTDIR even when notDirectory replaces the words, so callers can test the
    // code whatever the text says.
    EXPECT_TRUE(made.error().hasErrno(ENOTDIR));
  }
}

}  // namespace
}  // namespace pelmar
