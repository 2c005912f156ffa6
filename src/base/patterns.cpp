/*
 * Holds the shared compiled patterns and matches whole texts against them.
 */
#include "base/patterns.h"

namespace pelmar {

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool fullMatch(const RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool isSafeName(std::string_view text) {
  constexpr size_t kMaxSafeName = 253;
  // A 254-byte text is refused here before patterns() is even called.
  return text.size() <= kMaxSafeName && fullMatch(patterns().safeName, text);
}

}  // namespace pelmar
