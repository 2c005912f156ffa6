#pragma once

#include <re2/re2.h>

#include <string_view>

namespace pelmar {

// The identifier patterns, compiled once and read-only afterwards, so any
// task may use them without locking. Anchored patterns are matched whole.
struct Patterns {
  RE2 serverID{"^[a-z][a-z0-9-]{1,31}$"};
  RE2 accountID{"^[a-z][a-z0-9._-]{2,31}$"};
  RE2 profileDeviceID{"(?m)^# Device: device-([1-9][0-9]*)$"};
  // Matched through isSafeName, which adds the length bound of 253 bytes: the
  // bounded repeat {0,252} costs a large automaton to compile for nothing.
  RE2 safeName{"^[A-Za-z0-9][A-Za-z0-9.-]*$"};
  RE2 safeDevice{"^device-[0-9]+$"};
  RE2 helperSessionToken{"^[A-Za-z0-9_-]{43}$"};
  RE2 helperUsername{"^[a-z][a-z0-9._-]{2,31}$"};
  RE2 helperGrant{"^[A-Za-z0-9_-]{43}$"};
};

// The program's patterns, compiled by the first call (safe from any thread);
// commands that match nothing never pay for compiling them.
const Patterns& patterns();

// True when the whole text matches the pattern.
bool fullMatch(const RE2& pattern, std::string_view text);

// A host name or IPv4 address as a profile may name it: an ASCII letter or
// digit, then up to 252 ASCII letters, digits, dots or hyphens.
bool isSafeName(std::string_view text);

}  // namespace pelmar
