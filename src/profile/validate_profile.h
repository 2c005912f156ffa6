#pragma once

#include <string_view>

#include "base/error.h"

namespace pelmar {

// The largest profile any part of the system accepts or reads.
inline constexpr size_t kMaxProfileSize = 131072;

// Checks that a profile has the one fixed client template (sixteen header lines,
// then "<ca>", "<cert>" and "<key>" PEM blocks and nothing else) and that its
// key material belongs together: the SEC 1 key is the device certificate's,
// the certificate names the device line's device, and it chains to the
// profile's own CA for client authentication now. Reads the clock once and
// nothing else; every failure is one fixed text, the first check that fails.
//
// Beyond the template, it refuses what would make OpenVPN read other lines
// than the ones checked here: NUL bytes, lines of 255 bytes or more (OpenVPN
// splits them), and block content lines that begin with "</" after leading
// white space (OpenVPN would end the block there).
Result<void> validateProfile(std::string_view data);

}  // namespace pelmar
