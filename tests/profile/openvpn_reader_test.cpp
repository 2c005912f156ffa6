// Profiles that would make OpenVPN read other lines than the validator checks.
// Each smuggling form is refused, and the real OpenVPN reader shows that the
// form does smuggle a directive (a harmless writepid) while the accepted
// look-alikes do not.

#include <gtest/gtest.h>

#include <string>

#include "profile/validate_profile.h"
#include "profile_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

constexpr const char* kOpenVPN = "/usr/sbin/openvpn";

// The writepid setting OpenVPN parsed from the profile. OpenVPN only parses:
// with no controlling terminal (setsid) it stops at the password prompt,
// before any network or tun device, after printing its settings at verb 4.
std::string parsedWritepid(const TempDir& dir, const std::string& profile) {
  std::string path = dir / "profile.ovpn";
  writeFile(path, profile);
  auto run = runProcess("/usr/bin/setsid", {"--wait", kOpenVPN, "--config", path, "--verb", "4"},
                        {.env = baseEnv(), .timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(run.timedOut);
  std::string out = run.out + run.err;
  size_t at = out.find("writepid = '");
  if (at == std::string::npos) return "no settings: " + out;
  at += 12;
  return out.substr(at, out.find('\'', at) - at);
}

TEST(OpenVPNReader, SmugglingFormsAreRefused) {
  TempDir dir;
  const std::string pid = dir / "smuggled.pid";
  const std::string smuggled = "writepid " + pid + "\n<cert>\n";
  struct Case {
    const char* name;
    std::string profile;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"indented closing tag", insertAfter(goodProfile(), "<cert>\n", "  </cert>\n" + smuggled), "invalid PEM block"},
      {"closing tag with trailing text", insertAfter(goodProfile(), "<cert>\n", "</cert>#\n" + smuggled),
       "invalid PEM block"},
      {"closing tag behind a 255-byte prefix",
       insertAfter(goodProfile(), "<cert>\n", std::string(255, 'x') + "</cert>\n" + smuggled),
       "invalid profile size or line endings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validateProfile(c.profile);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(parsedWritepid(dir, c.profile), pid);
  }
}

TEST(OpenVPNReader, AcceptedLookAlikesSmuggleNothing) {
  TempDir dir;
  const std::string pid = dir / "smuggled.pid";
  const std::string directive = "writepid " + pid;
  const std::vector<std::string> profiles = {
      goodProfile(),
      // a closing tag inside an explanatory line, and a directive as text
      insertAfter(goodProfile(), "<cert>\n", "see </cert> below\n" + directive + "\n"),
      // the longest line OpenVPN reads whole
      insertAfter(goodProfile(), "<cert>\n", std::string(254 - 7, 'x') + "</cert>\n" + directive + "\n"),
  };
  for (const std::string& profile : profiles) {
    SCOPED_TRACE(profile.substr(profile.find("<cert>"), 80));
    auto result = validateProfile(profile);
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(parsedWritepid(dir, profile), "[UNDEF]");
  }
}

}  // namespace
}  // namespace pelmar::testing
