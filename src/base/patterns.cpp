#include "base/patterns.h"

namespace pelmar {

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool fullMatch(const RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace pelmar
