#pragma once

// The profile's device line, "# Device: device-N": the one place its text is
// spelled. The enrolment checks an issued profile for it, the connect flow
// and the helper check that a profile is the device's own.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar {

// "# Device: device-<id>\n".
std::string deviceLine(std::int64_t id);

// Whether the profile holds the device line of this device.
bool hasDeviceLine(std::string_view profile, std::int64_t id);

// The number on the first "# Device: device-N" line: a positive signed 64-bit
// integer without leading zeros, else "saved device identity is invalid".
Result<std::int64_t> savedDeviceID(std::string_view profile);

}  // namespace pelmar
