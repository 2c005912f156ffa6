#include "profile/device_line.h"

#include <charconv>

#include "base/patterns.h"

namespace pelmar {

std::string deviceLine(std::int64_t id) {
  return "# Device: device-" + std::to_string(id) + "\n";
}

bool hasDeviceLine(std::string_view profile, std::int64_t id) {
  return profile.find(deviceLine(id)) != std::string_view::npos;
}

Result<std::int64_t> savedDeviceID(std::string_view profile) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(profile.data(), profile.size()), patterns().profileDeviceID, &digits)) {
    return fail("saved device identity is invalid");
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) {
    return fail("saved device identity is invalid");
  }
  return id;
}

}  // namespace pelmar
