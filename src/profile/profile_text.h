#pragma once

// Text rules shared by the profile template check and the trust-catalog match.

#include <optional>
#include <string>
#include <string_view>

#include <vector>
#include "base/secret.h"

namespace pelmar {

// The fields of a line, split at runs of Unicode
// White_Space (decoded from UTF-8; invalid UTF-8 bytes are not white space);
// white space before the first field and after the last is ignored.
std::vector<std::string_view> whiteSpaceFields(std::string_view line);

// A signed decimal integer (optional "+" or "-", then digits, leading zeros
// allowed) in 1..65535; nothing otherwise.
std::optional<int> parsePort(std::string_view text);

// The first PEM block of a text. Text ahead of the BEGIN line (which must
// start a line) is ignored. The decoder is strict: no headers, base64 with
// correct padding (spaces and tabs inside lines are skipped), an END line of
// the same type with only spaces or tabs after it. Rest is what follows the
// END line.
struct PemBlock {
  std::string Type;
  Secret Bytes;  // a key block's bytes are a secret
  std::string_view Rest;
};
std::optional<PemBlock> decodePem(std::string_view text);

// True when the text holds only ASCII white space.
bool onlyWhiteSpace(std::string_view text);

}  // namespace pelmar
