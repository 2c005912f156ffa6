/*
 * Tries the shared compiled patterns and isSafeName against accepted and refused texts. The first
 * two tests ask about a whole text, so one stray character or a final line feed must make it fail.
 * The last searches inside a longer text and reads the captured digits.
 */
#include "base/patterns.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(Patterns, MatchWholeText) {
  const Patterns& p = patterns();
  struct Case {
    // RE2 objects cannot be copied, so a case refers to the one held by patterns().
    const RE2& re;
    const char* text;
    bool want;
  };
  // The 43-character text is a session token; the same text without its last character, 42 long,
  // is refused as a grant.
  for (const Case& c : std::initializer_list<Case>{
           {p.serverID, "office-1", true},
           {p.serverID, "o", false},
           {p.serverID, "Office-1", false},
           {p.serverID, "1office", false},
           {p.serverID, "office-1\n", false},
           {p.accountID, "ab", false},
           {p.accountID, "a.b_c-d", true},
           {p.safeDevice, "device-007", true},
           {p.safeDevice, "device-", false},
           {p.helperSessionToken, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x", true},
           {p.helperGrant, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fullMatch(c.re, c.text), c.want);
  }
}

TEST(Patterns, SafeNameIsAtMost253Bytes) {
  struct Case {
    std::string text;
    bool want;
  };
  // The limit counts the whole name: 1 + 252 = 253 bytes pass, 1 + 253 = 254 do not, and 1 + 251 +
  // 1 is 253 again, with a digit at both ends.
  for (const Case& c : std::initializer_list<Case>{
           {"a", true},
           {"a" + std::string(252, '.'), true},
           {"a" + std::string(253, '-'), false},
           {"1" + std::string(251, 'b') + "9", true},
           {"", false},
           {".vpn", false},
           {"vpn_1", false},
           {"vpn.example\n", false},
           {"[::1]", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isSafeName(c.text), c.want);
  }
}

TEST(Patterns, DeviceIDFindsFirstLineInMultilineText) {
  std::string digits;
  EXPECT_TRUE(
      RE2::PartialMatch("client\n# Device: device-42\n# Device: device-43\n", patterns().profileDeviceID, &digits));
  EXPECT_EQ(digits, "42");
  // A leading zero or a space after the number spoils the line, so the pattern has to reach the
  // line's end and does not settle for a shorter number.
  EXPECT_FALSE(RE2::PartialMatch("# Device: device-042\n", patterns().profileDeviceID, &digits));
  EXPECT_FALSE(RE2::PartialMatch("# Device: device-42 \n", patterns().profileDeviceID, &digits));
}

}  // namespace
}  // namespace pelmar
