#pragma once

// Authenticator codes (RFC 6238: HMAC-SHA-1, 6 digits, 30-second steps) and the
// random tokens the development portal hands out.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace pelmar::devportal {

// RFC 4648 base32 without padding, as authenticator apps take secrets.
std::string base32(std::string_view bytes);
// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);
// `bytes` bytes from the cryptographic random source; empty on failure.
std::string randomBytes(size_t bytes);
// 32 random bytes as unpadded URL-safe base64: 43 characters.
std::string randomToken();

// The 6-digit code for a secret at a time.
std::string totpCode(std::string_view secret, Time at);
// True when the code is the one for `at` or for the step just before or after it.
bool totpAccepts(std::string_view secret, std::string_view code, Time at);

}  // namespace pelmar::devportal
