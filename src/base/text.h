#pragma once

#include <string_view>

namespace pelmar {

// The text without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

}  // namespace pelmar
