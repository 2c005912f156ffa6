#include "helper/session_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

void makeSession(const TempDir& dir, const std::string& name, time_t modified) {
  ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
  writeFile(dir / name + "/openvpn.log", "log\n");
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
}

// Nine starts, two of which still run (one of them the oldest): the finished
// ones beyond the four most recent go, the running ones and anything that is
// not a session directory stay.
TEST(RemoveFinishedSessions, KeepsRunningTunnelsAndTheLatestFinished) {
  TempDir dir;
  for (int i = 1; i <= 9; ++i) {
    makeSession(dir, "session-s" + std::to_string(i), 1000 + i);
  }
  // Same time as s8: the name breaks the tie.
  makeSession(dir, "session-s8b", 1008);
  writeFile(dir / "helper.lock", "");
  writeFile(dir / "session-file", "");
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0700), 0);
  std::vector<std::string> asked;
  removeFinishedSessions(dir.path(), [&](const std::string& d) {
    asked.push_back(d);
    return d == dir / "session-s1" || d == dir / "session-s7";
  });
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"helper.lock", "other", "session-file", "session-s1", "session-s6", "session-s7",
                                      "session-s8", "session-s8b", "session-s9"}));
  EXPECT_EQ(asked.size(), 10u);
}

TEST(RemoveFinishedSessions, AFewFinishedOnesAllStay) {
  TempDir dir;
  for (int i = 1; i <= 4; ++i) {
    makeSession(dir, "session-s" + std::to_string(i), 1000 + i);
  }
  removeFinishedSessions(dir.path(), [](const std::string&) { return false; });
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"session-s1", "session-s2", "session-s3", "session-s4"}));
}

}  // namespace
}  // namespace pelmar::testing
