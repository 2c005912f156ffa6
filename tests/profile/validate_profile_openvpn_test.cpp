// Profiles that would make OpenVPN read other lines than the validator checks.
// Each smuggling form is refused, and the real OpenVPN reader shows that the
// form does smuggle a directive (a harmless writepid) while the accepted
// look-alikes do not.

#include <gtest/gtest.h>

#include <string>

#include "profile/validate_profile.h"
#include "profile_fixtures.h"
#include "support/management_server.h"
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
    auto result = validateProfile(c.profile, std::chrono::system_clock::now());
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
    auto result = validateProfile(profile, std::chrono::system_clock::now());
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(parsedWritepid(dir, profile), "[UNDEF]");
  }
}

// What OpenVPN's TLS library makes of a profile's three blocks: "loaded", or
// the line saying what it could not load. The copy it runs has a remote on
// which nothing listens, a credentials file and no static challenge, so
// OpenVPN loads CA, certificate and key, tries once and exits.
std::string loadOutcome(const TempDir& dir, const std::string& profile) {
  const std::string path = dir / "load.ovpn", credentials = dir / "credentials";
  writeFile(credentials, "user\npassword\n");
  std::string runnable = withLine(profile, 4, "remote 127.0.0.1 " + std::to_string(refusedLoopbackPort()));
  writeFile(path, withLine(runnable, 11, ""));
  auto run = runProcess(
      kOpenVPN,
      {"--config", path, "--auth-user-pass", credentials, "--proto", "tcp-client", "--connect-retry-max", "1"},
      {.env = baseEnv(), .timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(run.timedOut);
  const std::string out = run.out + run.err;
  size_t at = out.find("Cannot load");
  if (at != std::string::npos) return out.substr(at, out.find('\n', at) - at);
  if (out.find("connect-retry-max (1) times unsuccessful") != std::string::npos) return "loaded";
  return "no outcome: " + out;
}

std::string pem(std::string_view type, std::string_view base64) {
  return "-----BEGIN " + std::string(type) + "-----\n" + std::string(base64) + "\n-----END " + std::string(type) +
         "-----\n";
}

// OpenSSL's PEM reader takes a BEGIN line behind a byte-order mark at the
// start of a block, which the strict decoder skips as text: OpenVPN would load
// an object that was never checked (a rogue CA beside the pinned one). Each
// block must hold exactly the one object OpenSSL reads.
TEST(OpenVPNReader, ObjectsOnlyOpenSSLSeesAreRefused) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string otherKey = [] {
    std::string p = issueProfile({.KeyOfOtherPair = true});
    size_t from = p.find("<key>\n") + 6;
    return p.substr(from, p.find("</key>") - from);
  }();
  const std::string badCert = pem("CERTIFICATE", "AAAA");
  struct Case {
    const char* name;
    std::string tag, foreign;
    const char* openvpn;  // what OpenVPN makes of it behind a byte-order mark
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ca", "<ca>\n", badCert, "Cannot load CA certificate file [[INLINE]] (no entries were read)"},
           {"cert", "<cert>\n", badCert, "Cannot load inline certificate file"},
           {"key", "<key>\n", otherKey, "Cannot load private key file [[INLINE]]"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string smuggled = insertAfter(goodProfile(), c.tag, bom + c.foreign);
    auto result = validateProfile(smuggled, std::chrono::system_clock::now());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "invalid PEM block");
    EXPECT_EQ(loadOutcome(dir, smuggled), c.openvpn);

    // The same block behind any other prefix is text to OpenSSL as well.
    const std::string lookAlike = insertAfter(goodProfile(), c.tag, "x" + c.foreign);
    auto accepted = validateProfile(lookAlike, std::chrono::system_clock::now());
    EXPECT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(loadOutcome(dir, lookAlike), "loaded");
  }
}

TEST(OpenVPNReader, RogueCABehindAByteOrderMarkIsRefused) {
  auto rogue = pki::Authority::create({"Rogue CA", ""});
  ASSERT_TRUE(rogue) << rogue.error().text();
  const std::string smuggled = insertAfter(goodProfile(), "<ca>\n", "\xEF\xBB\xBF" + rogue->certPem());
  auto result = validateProfile(smuggled, std::chrono::system_clock::now());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid PEM block");
}

}  // namespace
}  // namespace pelmar::testing
