// browser-bridge --install, through the real binary with a temporary HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

using testing::baseEnv;
using testing::runProcess;

// The letters a to p twice, 32 in all, so both ends of the accepted range occur. The second ID is
// the same text reversed and lets a test see whether a manifest was rewritten.
constexpr const char* kID = "abcdefghijklmnopabcdefghijklmnop";
constexpr const char* kOtherID = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr const char* kRefused = "extension ID must be the 32-letter ID shown by Chrome\n";

std::string bridgeBinary() {
  return testing::binaryPath("browser-bridge");
}

// Expected paths are compared after resolving symbolic links. A path that does not resolve comes
// back unchanged.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// The whole file is compared as text, so key order, indentation and the final newline all count.
// The path goes in as given: a caller whose path needs JSON escaping must pass it already escaped.
std::string manifestFor(const std::string& exe, const std::string& id) {
  return "{\n"
         "  \"name\": \"com.pelmar.access\",\n"
         "  \"description\": \"Pelmar Access desktop bridge\",\n"
         "  \"path\": \"" +
         exe +
         "\",\n"
         "  \"type\": \"stdio\",\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://" +
         id +
         "/\"\n"
         "  ]\n"
         "}\n";
}

// GoogleTest builds a new fixture for each test, so each starts with its own home directory and
// sees no manifest from another test.
class Installer : public ::testing::Test {
 protected:
  testing::TempDir home;
  std::string hostsDir() const { return home / ".config/google-chrome/NativeMessagingHosts"; }
  std::string manifestPath() const { return hostsDir() + "/com.pelmar.access.json"; }
  testing::ProcessResult install(const std::string& id, const std::string& exe = bridgeBinary()) {
    return runProcess(exe, {"--install", id}, {.env = baseEnv({"HOME=" + home.path()})});
  }
  // Compares standard output as a whole, so it also fails when a second browser is reported. It
  // fits only a home without a Chromium profile directory.
  void expectInstalled(const testing::ProcessResult& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Installed Chrome native host at " + manifestPath() + "\n");
    EXPECT_EQ(r.err, "");
  }
};

TEST_F(Installer, WritesTheManifestWithPrivateModes) {
  expectInstalled(install(kID));
  EXPECT_EQ(testing::readFile(manifestPath()), manifestFor(realPath(bridgeBinary()), kID));
  EXPECT_EQ(testing::modeOf(manifestPath()), 0600u);
  // The installer had to create all three levels here, and each must be closed to other users, not
  // just the last.
  for (const char* dir : {".config", ".config/google-chrome", ".config/google-chrome/NativeMessagingHosts"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(testing::modeOf(home / dir), 0700u);
  }
}

TEST_F(Installer, ReinstallTruncatesInPlaceAndKeepsOneOrigin) {
  expectInstalled(install(kOtherID));
  const std::string first = testing::readFile(manifestPath());
  // 0644 differs from the 0600 of a new manifest, so finding it again at the end shows that the
  // file was neither recreated nor given a new mode.
  ASSERT_EQ(::chmod(manifestPath().c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(manifestPath().c_str(), &before), 0);

  expectInstalled(install(kOtherID));
  EXPECT_EQ(testing::readFile(manifestPath()), first);

  // Another ID must replace the old origin, not join it; the comparison of the whole file would
  // show a second entry or leftover bytes.
  expectInstalled(install(kID));
  EXPECT_EQ(testing::readFile(manifestPath()), manifestFor(realPath(bridgeBinary()), kID));
  struct stat after {};
  ASSERT_EQ(::stat(manifestPath().c_str(), &after), 0);
  // An unchanged inode number rules out writing a temporary file and renaming it over the
  // manifest. The directory listing below rules out a leftover file beside it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::listDir(hostsDir()), std::vector<std::string>{"com.pelmar.access.json"});
}

TEST_F(Installer, KeepsTheModesOfExistingDirectories) {
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home / ".config/google-chrome").c_str(), 0750), 0);
  // The umask can take bits away from the mode given to mkdir, so chmod sets the exact modes that
  // the test later expects.
  ASSERT_EQ(::chmod((home / ".config").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home / ".config/google-chrome").c_str(), 0750), 0);
  expectInstalled(install(kID));
  EXPECT_EQ(testing::modeOf(home / ".config"), 0755u);
  EXPECT_EQ(testing::modeOf(home / ".config/google-chrome"), 0750u);
  // This level was missing, so it gets the installer's own 0700 while its parents keep 0755 and
  // 0750.
  EXPECT_EQ(testing::modeOf(hostsDir()), 0700u);
}

TEST_F(Installer, PathNamesTheExecutableThatRanIt) {
  // A copy in a directory whose name needs JSON escaping.
  const std::string dir = home / "opt \"bridge\" <1>";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string copy = dir + "/browser-bridge";
  std::filesystem::copy_file(bridgeBinary(), copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  // The installer is started through this link, but the manifest has to name the copy the link
  // leads to.
  const std::string link = home / "bridge-link";
  ASSERT_EQ(::symlink(copy.c_str(), link.c_str()), 0);

  expectInstalled(install(kID, link));
  EXPECT_EQ(testing::readFile(manifestPath()),
            manifestFor(realPath(home.path()) + "/opt \\\"bridge\\\" \\u003c1\\u003e/browser-bridge", kID));
}

TEST_F(Installer, AlsoWritesChromiumsManifestWhenTheUserHasChromium) {
  // Without a Chromium profile only Chrome's manifest is written.
  expectInstalled(install(kID));
  EXPECT_EQ(testing::listDir(home / ".config"), std::vector<std::string>{"google-chrome"});

  // Creating the profile directory is all that changes before the next run, so it alone must bring
  // in the second manifest.
  ASSERT_EQ(::mkdir((home / ".config/chromium").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home / ".config/chromium").c_str(), 0755), 0);
  const std::string chromium = home / ".config/chromium/NativeMessagingHosts/com.pelmar.access.json";
  // Chrome's manifest holds kID at this point. Installing kOtherID and then finding both files
  // equal shows that this run wrote both.
  auto r = install(kOtherID);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Installed Chrome native host at " + manifestPath() + "\nInstalled Chromium native host at " +
                       chromium + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::readFile(chromium), manifestFor(realPath(bridgeBinary()), kOtherID));
  EXPECT_EQ(testing::readFile(chromium), testing::readFile(manifestPath()));
  EXPECT_EQ(testing::modeOf(chromium), 0600u);
  EXPECT_EQ(testing::modeOf(home / ".config/chromium/NativeMessagingHosts"), 0700u);
  EXPECT_EQ(testing::modeOf(home / ".config/chromium"), 0755u);

  // A Chromium manifest that cannot be written fails after Chrome's is reported.
  ASSERT_EQ(::unlink(chromium.c_str()), 0);
  // rmdir needs an empty directory, so this step also fails if the installer left anything besides
  // the manifest.
  ASSERT_EQ(::rmdir((home / ".config/chromium/NativeMessagingHosts").c_str()), 0);
  testing::writeFile(home / ".config/chromium/NativeMessagingHosts", "not a directory");
  // Going back to kID makes the last check of this step meaningful: Chrome's manifest must carry
  // the new ID even though the run exits with 1.
  r = install(kID);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Installed Chrome native host at " + manifestPath() + "\n");
  EXPECT_EQ(r.err, "cannot install the Chromium native host: mkdir " +
                       (home / ".config/chromium/NativeMessagingHosts") + ": not a directory\n");
  EXPECT_EQ(testing::readFile(manifestPath()), manifestFor(realPath(bridgeBinary()), kID));

  // A plain file named chromium is no Chromium profile.
  ASSERT_EQ(::unlink((home / ".config/chromium/NativeMessagingHosts").c_str()), 0);
  ASSERT_EQ(::rmdir((home / ".config/chromium").c_str()), 0);
  testing::writeFile(home / ".config/chromium", "");
  expectInstalled(install(kID));
}

TEST_F(Installer, RefusesAnythingButThirtyTwoLettersAToP) {
  // Near misses on each side of the rule: q is the first letter past p, and the lengths 31 and 33
  // surround 32. The accented letter takes two bytes, giving 32 characters but 33 bytes. The ID
  // with a newline at its end is valid apart from that last byte.
  for (const std::string id : {
           "abcdefghijklmnopabcdefghijklmnoq",   // q
           "abcdefghijklmnopabcdefghijklmno",    // 31
           "abcdefghijklmnopabcdefghijklmnopa",  // 33
           "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP",
           "abcdefghijklmnopabcdefghijklmno0",
           "abcdefghijklmnopabcdefghijklmno\xc3\xa0",
           "abcdefghijklmnopabcdefghijklmnop\n",
           "",
       }) {
    SCOPED_TRACE(id);
    const auto r = install(id);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefused);
    // An empty home shows that the ID is checked before any directory is made.
    EXPECT_EQ(testing::listDir(home.path()), std::vector<std::string>{});
  }
}

TEST_F(Installer, ReportsWhyItCouldNotWrite) {
  // No home directory to install into.
  auto r = runProcess(bridgeBinary(), {"--install", kID}, {.env = baseEnv({"HOME="})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "$HOME is not defined\n");
}

TEST_F(Installer, NamesTheBrowserWhoseHostCouldNotBeInstalled) {
  const std::string chromeManifest = ".config/google-chrome/NativeMessagingHosts/com.pelmar.access.json";
  const std::string chromiumHosts = ".config/chromium/NativeMessagingHosts";
  struct Case {
    const char* name;
    std::string blocker;  // made a plain file, or a directory when it ends in '/'
    bool chromium;        // the user has a Chromium profile
    std::string err;
  };
  // The errors are compared exactly, including the different capitals of "not a directory" from
  // the mkdir step and "Is a directory" from open.
  const Case cases[] = {
      {"Chrome's directory is a file", ".config/google-chrome", false,
       "cannot install the Chrome native host: mkdir " + (home / ".config/google-chrome") + ": not a directory"},
      {"Chrome's manifest is a directory", chromeManifest + "/", false,
       "cannot install the Chrome native host: open " + (home / chromeManifest) + ": Is a directory"},
      {"Chromium's directory is a file", chromiumHosts, true,
       "cannot install the Chromium native host: mkdir " + (home / chromiumHosts) + ": not a directory"},
      {"Chromium's manifest is a directory", chromiumHosts + "/com.pelmar.access.json/", true,
       "cannot install the Chromium native host: open " + (home / chromiumHosts) + "/com.pelmar.access.json" +
           ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case installed or blocked, so each case meets just its own
    // obstacle.
    std::filesystem::remove_all(home.path() + "/.config");
    ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    if (c.chromium) {
      ASSERT_EQ(::mkdir((home / ".config/chromium").c_str(), 0700), 0);
    }
    const std::string blocker = home / c.blocker;
    // parent_path of "a/b/" is "a/b", but of "a/b" it is "a". A blocker ending in a slash is
    // therefore itself created as a directory here, while for the others just the parent is made
    // and the file follows.
    std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
    if (!c.blocker.ends_with('/')) testing::writeFile(blocker, "in the way");

    const auto r = install(kID);
    EXPECT_EQ(r.status, 1);
    // Chrome is handled first, so its success line is still printed when Chromium's part fails.
    EXPECT_EQ(r.out, c.chromium ? "Installed Chrome native host at " + manifestPath() + "\n" : "");
    EXPECT_EQ(r.err, c.err + "\n");
    if (!c.blocker.ends_with('/')) {
      // The file in the way must survive with its content; the installer may not clear a path for
      // itself.
      EXPECT_EQ(testing::readFile(blocker), "in the way");
    }
  }
}

}  // namespace
}  // namespace pelmar
