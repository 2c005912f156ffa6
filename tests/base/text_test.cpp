/*
 * Runs printable() over pairs of raw and expected text and compares the results byte for byte.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(Printable, ControlCharactersBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  // A well-formed code point becomes one U+FFFD however many bytes it takes, while malformed UTF-8
  // gets one per byte: "\xed\xa0\x80" gives three. The explicit length 8 keeps the embedded NUL,
  // and the split literals stop "\x9b" from taking the following "2" as another hex digit.
  for (const Case& c : std::initializer_list<Case>{
           {"Alpha (Zürich) 東京 😀", "Alpha (Zürich) 東京 😀"},
           {"\x1b]0;title\x07", "\uFFFD]0;title\uFFFD"},
           {"a\rb\nc\td", "a\uFFFDb\uFFFDc\uFFFDd"},
           {std::string("nul\0del\x7f", 8), "nul\uFFFDdel\uFFFD"},
           {"csi \xc2\x9b"
            "2J, nel \xc2\x85, nbsp \xc2\xa0",
            "csi \uFFFD2J, nel \uFFFD, nbsp \u00A0"},
           {"raw csi \x9b"
            "2J",
            "raw csi \uFFFD2J"},
           // Format characters reorder or hide what is around them.
           {"evil\u202Etxt.exe, iso \u2066x\u2069, zw a\u200Bb, bom \uFEFF, ls \u2028, tag \U000E0041",
            "evil\uFFFDtxt.exe, iso \uFFFDx\uFFFD, zw a\uFFFDb, bom \uFFFD, ls \uFFFD, tag \uFFFD"},
           // Their neighbours stay: the en dash, the ellipsis, the euro sign.
           {"a\u2013b\u2026\u20AC", "a\u2013b\u2026\u20AC"},
           {"overlong \xc0\x8a, surrogate \xed\xa0\x80, cut \xe6\x9d",
            "overlong \uFFFD\uFFFD, surrogate \uFFFD\uFFFD\uFFFD, cut \uFFFD\uFFFD"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable(c.in), c.want);
  }
}

}  // namespace
}  // namespace pelmar
