/*
 * Parses RFC 3339 texts and checks the resulting instant or the refusal. One table walks both ends
 * of the 64-bit range, the other test covers dates and hours that the calendar does not have. A
 * refused text is quoted in full in the error.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pelmar {
namespace {

using std::chrono::nanoseconds;

// A Time is a signed 64-bit count of nanoseconds since 1970; a text outside
// that range is refused instead of wrapping round.
TEST(Rfc3339, TimesOutsideTheRepresentableRangeAreRefused) {
  const Time latest = Time(Time::duration::max()), earliest = Time(Time::duration::min());
  struct Case {
    const char* text;
    std::optional<Time> want;
  };
  // The range applies to the instant after the offset is taken off: 01:47:16 at +02:00 on 12 April
  // is 23:47:16Z on the 11th, still the latest Time. One nanosecond more is refused. Before 1970
  // the fraction still counts forwards: 23:59:59.5 is -1 s + 0.5 s = -500'000'000 ns.
  for (const Case& c : std::initializer_list<Case>{
           {"2262-04-11T23:47:16.854775807Z", latest},
           {"2262-04-12T01:47:16.854775807+02:00", latest},
           {"1677-09-21T00:12:43.145224192Z", earliest},
           {"1677-09-20T23:12:43.145224192-01:00", earliest},
           {"1969-12-31T23:59:59.5Z", Time(nanoseconds(-500'000'000))},
           {"2262-04-11T23:47:16.854775808Z", std::nullopt},
           {"2262-04-11T23:47:17Z", std::nullopt},
           {"2300-01-01T00:00:00Z", std::nullopt},
           {"9999-12-31T23:59:59.999999999Z", std::nullopt},
           {"1677-09-21T00:12:43.145224191Z", std::nullopt},
           {"1677-09-21T00:12:42Z", std::nullopt},
           {"0000-01-01T00:00:00Z", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parseRFC3339(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), "invalid RFC 3339 time \"" + std::string(c.text) + "\"");
    }
  }
}

// A century year is a leap year only if 400 divides it, so 2000 has a 29 February and 1900 has
// none.
TEST(Rfc3339, CalendarDatesAreChecked) {
  EXPECT_TRUE(parseRFC3339("2024-02-29T00:00:00Z"));
  EXPECT_TRUE(parseRFC3339("2000-02-29T00:00:00Z"));
  for (const char* text : {"2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
                           "2026-13-01T00:00:00Z", "2026-00-10T00:00:00Z", "2026-01-01T24:00:00Z"}) {
    auto parsed = parseRFC3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), "invalid RFC 3339 time \"" + std::string(text) + "\"");
  }
}

}  // namespace
}  // namespace pelmar
