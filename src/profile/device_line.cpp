/*
 * Finds the device number in a profile's text by pattern, then converts it with a range check.
 */
#include "profile/device_line.h"

#include <charconv>

#include "base/patterns.h"

namespace pelmar {

Result<std::int64_t> savedDeviceID(std::string_view profile) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(profile.data(), profile.size()), patterns().profileDeviceID, &digits)) {
    return fail(std::string(kInvalidSavedDevice));
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits alone may still overflow: 9223372036854775808 is one past the largest id and is
  // refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) {
    return fail(std::string(kInvalidSavedDevice));
  }
  return id;
}

}  // namespace pelmar
