#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// The text without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence at the
// start of s: no overlong form, no surrogate, nothing above U+10FFFF. 0 when
// there is none (an ASCII byte included).
size_t utf8SequenceLength(std::string_view s);

// Text from outside (the portal) made safe to print on one terminal line:
// every C0 and C1 control character, DEL, every format character (the
// bidirectional controls such as U+202E, the zero-width characters, ...), the
// line and paragraph separators, and every byte that is not part of
// well-formed UTF-8 becomes U+FFFD, so no escape sequence, carriage return,
// line feed or reordering of the line reaches the terminal or the journal.
std::string printable(std::string_view s);

// Equal when the ASCII letters are folded to lower case; other bytes compare exactly.
bool asciiEqualFold(std::string_view a, std::string_view b);

// An RFC 9110 token character: letters, digits and !#$%&'*+-.^_`|~ (header
// names, cookie names, methods).
bool isHttpTokenChar(char c);

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
// Two lower-case hexadecimal digits per byte.
std::string hexEncode(std::string_view bytes);

}  // namespace pelmar
