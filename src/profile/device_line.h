#pragma once

// The device line of a saved profile, "# Device: device-N", read without the
// full check (validateProfile reads it as CheckedProfile::DeviceID): device
// removal and the move of an older-layout profile need only the number.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar {

inline constexpr std::string_view kInvalidSavedDevice = "saved device identity is invalid";

// The number on the first "# Device: device-N" line: a positive signed 64-bit
// integer without leading zeros, else "saved device identity is invalid".
Result<std::int64_t> savedDeviceID(std::string_view profile);

}  // namespace pelmar
