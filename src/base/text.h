#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// The text without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// Text from outside (the portal) made safe to print on one terminal line:
// every C0 and C1 control character, DEL, and every byte that is not part of
// well-formed UTF-8 becomes U+FFFD, so no escape sequence, carriage return or
// line feed reaches the terminal.
std::string printable(std::string_view s);

}  // namespace pelmar
