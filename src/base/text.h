#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// The text without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// Equal when the ASCII letters are folded to lower case; other bytes compare exactly.
bool asciiEqualFold(std::string_view a, std::string_view b);

// An RFC 9110 token character: letters, digits and !#$%&'*+-.^_`|~ (header
// names, cookie names, methods).
bool isHttpTokenChar(char c);

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
// Two lower-case hexadecimal digits per byte.
std::string hexEncode(std::string_view bytes);

}  // namespace pelmar
