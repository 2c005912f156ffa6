/*
 * Checks the JSON encoder and decoder and the RFC 3339 time functions. Inner and Record list their
 * keys through a fields template, and that one list drives both directions. Encoding is compared
 * byte for byte, decoding by acceptance and by the values stored. For string handling no expected
 * values are listed: nlohmann::json parses the same document, and its verdict and value are the
 * standard.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_dir.h"

namespace pelmar {
namespace {

struct Inner {
  std::string Name;
  // Self is deduced, so the same list serves a const object being read and a mutable one being
  // filled.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.Name);
  }
};

struct Record {
  std::string Text;
  std::int64_t Number = 0;
  bool Flag = false;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  std::string Omitted;
  // An int beside the 64-bit Number shows that the range check follows the member's type:
  // 2147483648 is one too many here but would fit Number.
  int Small = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("text", self.Text);
    f("number", self.Number);
    f("flag", self.Flag);
    f("items", self.Items);
    f("maybe", self.Maybe);
    // omitEmpty drops the key while the string is empty, whereas a plain member such as text or
    // small is written even when empty or zero.
    f("omitted", omitEmpty(self.Omitted));
    f("small", self.Small);
  }
};

TEST(Json, WritesCompactInFieldOrderWithHtmlSafeEscapes) {
  Record r;
  // The last three bytes are U+2028 in UTF-8. It is written as an escape, as are <, > and &, so
  // the output can stand inside HTML or script text.
  r.Text = "a<b>&\"\\\n\x01\xe2\x80\xa8";
  r.Number = -7;
  r.Items = {{"x"}};
  // Neither maybe nor omitted appears: an optional without a value loses its key, just as an empty
  // omitEmpty string does.
  EXPECT_EQ(encodeJson(r),
            "{\"text\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\",\"number\":-7,\"flag\":false,"
            "\"items\":[{\"name\":\"x\"}],\"small\":0}");
  r.Maybe = Inner{"m"};
  r.Omitted = "o";
  EXPECT_NE(encodeJson(r).find("\"maybe\":{\"name\":\"m\"},\"omitted\":\"o\""), std::string::npos);
  // std::map iterates in key order, so code comes before username whatever the order given.
  EXPECT_EQ(encodeJson(std::map<std::string, std::string>{{"username", "u"}, {"code", "1"}}),
            "{\"code\":\"1\",\"username\":\"u\"}");
  EXPECT_EQ(encodeJson(EmptyObject{}), "{}");
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD and the output stays valid
  // JSON.
  EXPECT_EQ(encodeJson(std::string("bad\xff")), "\"bad\\ufffd\"");
}

TEST(Json, DecodesLenientlyOnKeysAndStrictlyOnTypes) {
  struct Case {
    const char* json;
    bool ok;
  };
  // 9223372036854775807 is the largest 64-bit signed value; one more must be refused, not wrapped
  // or rounded. 1e3 is refused although it is a whole number, while null is accepted for a member
  // or the whole document, and unknown keys are skipped.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"text":"t","number":5,"flag":true,"extra":[1,{}],"items":[{"name":"n"}]})", true},
           {R"({"text":null,"number":null})", true},
           {"null", true},
           {"{}", true},
           {R"({"number":9223372036854775807})", true},
           {R"({"number":9223372036854775808})", false},
           {R"({"number":-9223372036854775809})", false},
           {R"({"number":1.5})", false},
           {R"({"number":1e3})", false},
           {R"({"number":"5"})", false},
           {R"({"small":2147483648})", false},
           {R"({"text":5})", false},
           {R"({"flag":"true"})", false},
           {R"({"items":{}})", false},
           {R"({"items":[{"name":1}]})", false},
           {"[]", false},
           {"{} {}", false},
           {"{}x", false},
           {"", false},
           {"{\"text\":\"a\"", false},
       }) {
    SCOPED_TRACE(c.json);
    Record r;
    EXPECT_EQ(decodeJson(c.json, r).has_value(), c.ok);
  }
  Record r;
  ASSERT_TRUE(decodeJson(R"({"text":"t","number":5,"items":[{"name":"n"}],"maybe":{"name":"m"}})", r));
  EXPECT_EQ(r.Text, "t");
  EXPECT_EQ(r.Number, 5);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "n");
  ASSERT_TRUE(r.Maybe.has_value());
  EXPECT_EQ(r.Maybe->Name, "m");
}

TEST(Json, TimesAreRfc3339WithLocalOffsetAndTrimmedFraction) {
  const Time t = Time(std::chrono::seconds(1797299258)) + std::chrono::milliseconds(120);
  {
    // tzset makes the C library take up the changed TZ. It is called once more after both blocks,
    // when the scoped values have ended, so that later tests do not keep this zone.
    testing::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(formatRFC3339(t), "2026-12-15T01:47:38.12Z");
    EXPECT_EQ(formatRFC3339(Time(std::chrono::seconds(1797299258))), "2026-12-15T01:47:38Z");
  }
  {
    testing::ScopedEnv tz("TZ", "Asia/Kolkata");
    ::tzset();
    // The offset moves the clock time as well: 01:47:38 plus 5:30 is 07:17:38. The 120 ms are
    // written as .12, without the final zero.
    EXPECT_EQ(formatRFC3339(t), "2026-12-15T07:17:38.12+05:30");
  }
  ::tzset();
  // Three spellings of one instant: 07:17:38 less 5:30 is 01:47:38, and 20:47:38 on the 14th plus
  // 5:00 is 01:47:38 on the 15th.
  for (const char* text :
       {"2026-12-15T07:17:38.12+05:30", "2026-12-15T01:47:38.120000000Z", "2026-12-14T20:47:38.12-05:00"}) {
    auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  // The T, the offset and a digit after the point are all required, the date must exist in the
  // calendar, and nothing may follow the offset.
  for (const char* text : {"2026-12-14 23:47:38Z", "2026-12-15T01:47:38", "2026-02-30T00:00:00Z",
                           "2026-12-15T01:47:38.Z", "2026-12-15T01:47:38Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(text)) << text;
  }
}

// String values are decoded before the JSON library sees the document, so
// secrets never pass through it: they must come out exactly as the library
// reads them, and a document it refuses must still be refused.
TEST(Json, StringsDecodeAndFailExactlyAsTheLibraryReadsThem) {
  // The list mixes valid escapes with lone surrogates, cut-off escapes, raw control characters and
  // malformed UTF-8: a truncated sequence, an overlong form, an encoded surrogate and a value
  // above U+10FFFF. The last entries are unclosed strings or not a single string at all.
  for (const std::string literal : {R"("plain")",
                                    R"("")",
                                    R"("\"\\\/\b\f\n\r\t")",
                                    R"("\u00e9\u00E9")",
                                    R"("\u0000x")",
                                    R"("\uD83D\uDE00")",
                                    R"("\uD83D")",
                                    R"("\uDE00")",
                                    R"("\uD83D\u0041")",
                                    R"("\uD83Dx")",
                                    R"("\x")",
                                    R"("\u12")",
                                    R"("\u12g4")",
                                    "\"a\x01\"",
                                    "\"a\tb\"",
                                    "\"\xC3\xA9\"",
                                    "\"\xC3\"",
                                    "\"\xC0\xAF\"",
                                    "\"\xED\xA0\x80\"",
                                    "\"\xF0\x9F\x98\x80\"",
                                    "\"\xF4\x90\x80\x80\"",
                                    "\"\xE2\x80\xA8\"",
                                    R"("abc)",
                                    R"("a\)",
                                    R"("a" "b")",
                                    R"(["a"])",
                                    R"({"name":"n"})"}) {
    for (const std::string& doc : {R"({"text":)" + literal + "}", R"({ "text" :)" + literal + " }",
                                   R"({"t\u0065xt":)" + literal + "}", R"({"items":[{"name":)" + literal + "}]}"}) {
      SCOPED_TRACE(doc);
      // With exceptions switched off, a refused document comes back as a discarded value instead
      // of a throw.
      const nlohmann::json want = nlohmann::json::parse(doc, nullptr, false);
      Record got;
      auto r = decodeJson(doc, got);
      if (want.is_discarded()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "json: invalid JSON document");
        continue;
      }
      // contains has to come first: want is const, and [] on a const object with a missing key is
      // undefined. The items form has no text key, so it checks refusals only.
      if (!want.contains("text") || !want["text"].is_string()) continue;  // a type error, tested above
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(got.Text, want["text"].get<std::string>());
    }
  }
  // Colons and strings in the wrong places, then one valid string with a space after it. What the
  // library accepts here must be a bare string, since the target is a std::string.
  for (const char* invalid : {R"(["a":1])", R"({"text":"a":"b"})", R"({"text":"a"} "b")", R"("a" )"}) {
    SCOPED_TRACE(invalid);
    std::string got;
    const bool libraryAccepts = !nlohmann::json::parse(invalid, nullptr, false).is_discarded();
    EXPECT_EQ(decodeJson(invalid, got).has_value(), libraryAccepts);
  }
}

}  // namespace
}  // namespace pelmar
