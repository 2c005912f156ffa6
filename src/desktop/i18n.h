#pragma once

// The window's translations: every text a person reads goes through _()
// (or N_() where it stands in a table and is translated where it is used),
// from the catalog "pelmar-desktop".

#include <libintl.h>

namespace pelmar::desktop {

inline constexpr const char* kTextDomain = "pelmar-desktop";

// The text in the person's language.
inline const char* tr(const char* text) {
  return ::dgettext(kTextDomain, text);
}

}  // namespace pelmar::desktop

#define _(text) ::pelmar::desktop::tr(text)
#define N_(text) text
