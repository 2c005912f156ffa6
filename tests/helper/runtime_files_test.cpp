/*
 * Checks what is put on disk before OpenVPN starts: the profile without its static-challenge line,
 * the sign-in file, the control password and the private directory that holds them. The text
 * helpers are tested on their own first; then prepareTunnel runs in a real temporary directory and
 * its files are compared with what those helpers and the request give.
 */
#include "helper/runtime_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "profile/profile_fixtures.h"
#include "support/temp_dir.h"
#include "tunnel/tcp.h"

namespace pelmar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// A line goes only when it starts, at its first column, with the word and a space; a tab, a longer
// word or an indent keeps it. Its line break goes with it. When the removed line is the last and
// has no break, the break before it goes instead, so "a" is left without one.
TEST(ProfileWithoutStaticChallenge, DropsOnlyLinesThatBeginWithIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a\nstatic-challenge \"code\" 1\nb\n", "a\nb\n"},
           {"static-challenge x\n", ""},
           {"a\nstatic-challenge \"code\" 1", "a"},
           {"static-challenge\nstatic-challenge\tx\nstatic-challengex\n",
            "static-challenge\nstatic-challenge\tx\nstatic-challengex\n"},
           {"# static-challenge x\n static-challenge x\n", "# static-challenge x\n static-challenge x\n"},
           {"a\r\nstatic-challenge x\r\nb\r\n", "a\r\nb\r\n"},
           {"", ""},
           {"\n\n", "\n\n"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(profileWithoutStaticChallenge(c.in), c.want);
  }
  // The template's profile loses exactly its static-challenge line.
  const std::string& p = goodProfile();
  EXPECT_EQ(profileWithoutStaticChallenge(p), replaceFirst(p, "static-challenge \"Authenticator code\" 1\n", ""));
}

TEST(Base64URLNoPad, UsesTheURLAlphabetWithoutPadding) {
  EXPECT_EQ(base64URLNoPad(""), "");
  EXPECT_EQ(base64URLNoPad("f"), "Zg");
  EXPECT_EQ(base64URLNoPad("fo"), "Zm8");
  EXPECT_EQ(base64URLNoPad("foo"), "Zm9v");
  // These three bytes split into the 6-bit groups 62, 63, 62, 63, which standard base64 would
  // write with plus and slash.
  EXPECT_EQ(base64URLNoPad("\xfb\xff\xbf"), "-_-_");
  EXPECT_THAT(base64URLNoPad(std::string(32, '\xff')), SizeIs(43));
}

// A request as verifyPrivilegedProfile passes it on.
void fill(PrivilegedProfileRequest& r, std::string_view profile) {
  r.Profile = Secret(std::string(profile));
  r.Username = "alice";
  r.Grant = Secret(std::string(42, 'g') + "-");
  r.PortalOrigin = "http://127.0.0.1:8080";
  r.Cookie = Secret(std::string(43, 'c'));
  r.ServerID = "vpn-one";
  r.DeviceID = 7;
}

TEST(PrepareTunnel, WritesTheThreeRuntimeFiles) {
  TempDir tmp;
  const std::string runtime = tmp / "run/pelmar";
  ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0755), 0);
  // The directory starts at 0755, so the 0700 expected below shows that prepareTunnel tightens one
  // that already exists.
  ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
  PrivilegedProfileRequest request;
  fill(request, goodProfile());
  auto prepared = prepareTunnel(request, runtime);
  ASSERT_TRUE(prepared) << prepared.error().text();

  EXPECT_EQ(modeOf(runtime), 0700u);
  const std::string dir = prepared->SessionDir;
  EXPECT_THAT(dir, MatchesRegex(runtime + "/session-[A-Za-z0-9]+"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_THAT(listDir(dir), ElementsAre("auth.txt", "control.txt", "profile.ovpn"));
  for (const char* name : {"auth.txt", "control.txt", "profile.ovpn"})
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u);
  EXPECT_EQ(readFile(dir + "/profile.ovpn"), profileWithoutStaticChallenge(goodProfile()));
  // User name on the first line and password on the second is the form OpenVPN reads; the grant
  // travels as the password.
  EXPECT_EQ(readFile(dir + "/auth.txt"), "alice\nGRANT1:" + std::string(42, 'g') + "-\n");
  EXPECT_THAT(prepared->Reply.Secret.str(), MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(readFile(dir + "/control.txt"), prepared->Reply.Secret.str() + "\n");
  EXPECT_GE(prepared->Reply.Port, 1024);
  // Nothing listens on the port until OpenVPN binds it.
  EXPECT_FALSE(dialLoopback(prepared->Reply.Port, std::chrono::steady_clock::now() + std::chrono::seconds(1)));

  // A second start gets its own directory and password.
  auto second = prepareTunnel(request, runtime);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->SessionDir, dir);
  EXPECT_NE(second->Reply.Secret, prepared->Reply.Secret);
}

}  // namespace
}  // namespace pelmar::testing
