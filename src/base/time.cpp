/*
 * Converts between points in time and RFC 3339 text. Formatting uses the local time zone; parsing
 * reads fixed character positions, checks each field, removes the zone offset and hands whole
 * seconds and nanoseconds to inRange, which refuses what a Time cannot hold. Both directions keep
 * the fraction non-negative, also before the epoch, by counting it up from the earlier whole
 * second.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <type_traits>

namespace pelmar {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly n decimal digits at pos. It checks the length itself, so a position past the end
// gives false; value is meaningful only on true.
bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The time secs + nanos after the epoch, when a Time can hold it: a signed
// 64-bit count of nanoseconds reaches from 1677 to 2262.
std::optional<Time> inRange(seconds secs, nanoseconds nanos) {
  static_assert(std::is_same_v<Time::duration, nanoseconds>);
  // Written so that no step leaves that range: the earliest whole second does
  // not fit in nanoseconds, so times before the epoch count from the next one.
  constexpr auto kMax = Time::duration::max(), kMin = Time::duration::min();
  constexpr seconds kMaxSecs = std::chrono::floor<seconds>(kMax);
  constexpr seconds kMinSecs = std::chrono::floor<seconds>(kMin) + seconds(1);
  // kMinSecs is -9223372036. The second before it still passes here, because its later part fits,
  // from 145224192 ns on.
  if (secs > kMaxSecs || secs < kMinSecs - seconds(1)) return std::nullopt;
  if (secs >= seconds(0)) {
    if (secs == kMaxSecs && nanos > kMax - kMaxSecs) return std::nullopt;
    return Time(secs + nanos);
  }
  // For -1.5 s, secs is -2 and nanos 500000000, so fromNext is -0.5 s and the sum is -1 s - 0.5 s.
  const nanoseconds fromNext = nanos - seconds(1);  // in [-1 s, 0)
  if (secs < kMinSecs && fromNext < kMin - kMinSecs) return std::nullopt;
  return Time((secs + seconds(1)) + fromNext);
}

}  // namespace

std::string formatRFC3339(Time t) {
  const auto sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto frac = sinceEpoch - secs;
  // duration_cast rounds towards zero: -1.5 s gives -1 s and -0.5 s, turned here into -2 s and
  // +0.5 s.
  if (frac.count() < 0) {
    frac += seconds(1);
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);

  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf);
  if (frac.count() != 0) {
    char fbuf[16];
    std::snprintf(fbuf, sizeof fbuf, ".%09lld", static_cast<long long>(frac.count()));
    std::string f(fbuf);
    // Stops before the point, since a nonzero fraction has a nonzero digit: ".250000000" becomes
    // ".25".
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail("invalid RFC 3339 time \"" + std::string(s) + "\""); };
  int year, month, day, hour, minute, second;
  // The size check comes before the first direct index; 20 is the 19 characters up to the seconds
  // plus at least one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded. For ".25", nanos is 200000000 + 50000000.
      if (n < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
  }
  long long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00.
  const seconds secs = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                       std::chrono::minutes(minute) + seconds(second - offset);
  auto t = inRange(secs, nanoseconds(nanos));
  if (!t) return bad();
  return *t;
}

}  // namespace pelmar
