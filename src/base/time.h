#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelmar {

using Time = WallTime;

// RFC 3339 with the local offset ("Z" when it is zero) and the fraction of a
// second trimmed of trailing zeros (none when it is zero).
std::string formatRFC3339(Time t);
// Parses an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
Result<Time> parseRFC3339(std::string_view text);

}  // namespace pelmar
