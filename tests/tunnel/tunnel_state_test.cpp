/*
 * Checks how the tunnel record is saved to and loaded from tunnel.json. Each test has its own
 * temporary config directory through TunnelFixture, and writes either through saveTunnelState or
 * as raw text that saveTunnelState would not produce. The tests keep three kinds of failure apart:
 * no record, a record with bad content, and a file that breaks the private-file rules.
 */
#include "tunnel/tunnel_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "store/private_files.h"
#include "tunnel_fixture.h"

namespace pelmar {
namespace {

using testing::TunnelFixture;

const std::string kSecret43(43, 's');

// The fixture has not created the config directory here, so the 0700 mode checked below is the
// work of saveTunnelState. The file is compared byte for byte: key order and the lack of spaces
// count.
TEST(TunnelState, SaveWritesCompactRecordPrivately) {
  TunnelFixture fx;
  ASSERT_TRUE(saveTunnelState(fx.env(), TunnelState("alpha", 40000, Secret(kSecret43))));
  EXPECT_EQ(testing::readFile(fx.recordPath()), R"({"server_id":"alpha","port":40000,"secret":")" + kSecret43 + "\"}");
  EXPECT_EQ(testing::modeOf(fx.recordPath()), 0600u);
  EXPECT_EQ(testing::modeOf(fx.configDir()), 0700u);

  auto loaded = loadTunnelState(fx.env());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->ServerID, "alpha");
  EXPECT_EQ(loaded->Port, 40000);
  EXPECT_EQ(loaded->Secret, kSecret43);
}

TEST(TunnelState, LoadAppliesFieldRules) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // The port is pasted in without quotes, so a case can pass text such as 2000.5 or -1 that no int
  // argument could carry.
  auto rec = [](const std::string& id, const std::string& port, const std::string& secret) {
    return R"({"server_id":")" + id + R"(","port":)" + port + R"(,"secret":")" + secret + R"("})";
  };
  // The two sides of the length limit: 40 bytes load, 39 do not.
  const std::string s40(40, 'x'), s39(39, 'x');
  for (const Case& c : std::initializer_list<Case>{
           {"lowest port, 40-byte secret", rec("ab", "1024", s40), true},
           {"highest port", rec("alpha-2", "65535", s40), true},
           {"unknown keys ignored", R"({"extra":[1],"server_id":"alpha","port":2000,"secret":")" + s40 + "\"}", true},
           {"port 1023", rec("alpha", "1023", s40), false},
           {"port 65536", rec("alpha", "65536", s40), false},
           {"negative port", rec("alpha", "-1", s40), false},
           {"39-byte secret", rec("alpha", "2000", s39), false},
           {"server ID begins with a digit", rec("1alpha", "2000", s40), false},
           {"server ID upper case", rec("Alpha", "2000", s40), false},
           {"server ID one character", rec("a", "2000", s40), false},
           {"port as text", R"({"server_id":"alpha","port":"2000","secret":")" + s40 + "\"}", false},
           {"port as fraction", rec("alpha", "2000.5", s40), false},
           {"missing secret", R"({"server_id":"alpha","port":2000})", false},
           {"null port", R"({"server_id":"alpha","port":null,"secret":")" + s40 + "\"}", false},
           {"not JSON", "server_id=alpha", false},
           {"trailing data", rec("alpha", "2000", s40) + "{}", false},
           {"empty file", "", false},
       }) {
    SCOPED_TRACE(c.name);
    TunnelFixture fx;
    fx.writeRecord(c.json);
    auto loaded = loadTunnelState(fx.env());
    if (c.ok) {
      EXPECT_TRUE(loaded) << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), "invalid local tunnel state");
      // A damaged record must not look like a missing one, or callers would take a tunnel that may
      // still run for no tunnel.
      EXPECT_FALSE(loaded.error().isNotExist());
    }
  }
}

TEST(TunnelState, MissingFileOrDirectoryIsNotExist) {
  TunnelFixture fx;
  auto noDir = loadTunnelState(fx.env());
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().isNotExist()) << noDir.error().text();

  // Writing and then removing a record leaves the directory in place, so this half tests a missing
  // file alone and the half above a missing directory.
  fx.writeRecord("{}");
  ASSERT_TRUE(removeFile(fx.recordPath()));
  auto noFile = loadTunnelState(fx.env());
  ASSERT_FALSE(noFile);
  EXPECT_TRUE(noFile.error().isNotExist()) << noFile.error().text();
}

TEST(TunnelState, PrivateFileErrorsPassThrough) {
  TunnelFixture fx;
  // The 4097 blanks are not JSON either, so the error text shows that the size is judged before
  // the content.
  fx.writeRecord(std::string(4097, ' '));
  auto tooBig = loadTunnelState(fx.env());
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "unsafe Pelmar file");

  fx.writeRecord(R"({"server_id":"alpha","port":2000,"secret":")" + kSecret43 + "\"}");
  // The content is valid this time and only the mode is wrong. The chmod has to follow
  // writeRecord, which sets 0600.
  ASSERT_EQ(::chmod(fx.recordPath().c_str(), 0644), 0);
  auto loose = loadTunnelState(fx.env());
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().text(), "unsafe Pelmar file");
}

}  // namespace
}  // namespace pelmar
