/*
 * Turns raw bytes into text tokens and derives time-based login codes from a shared secret. Both
 * encoders run through one bit packer, and both making and checking a code go through the same
 * time-step and HMAC helpers, so the two sides agree. No state is kept between calls, and a failed
 * OpenSSL call comes back as an empty string.
 */
#include "totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace pelmar::devportal {

namespace {

constexpr std::int64_t kStepSeconds = 30;

// Old bits may pile up in buffer's high end; the mask drops them, and fewer than bitsPerChar bits
// wait between bytes.
std::string encodeBits(std::string_view bytes, std::string_view alphabet, int bitsPerChar) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= bitsPerChar) {
      bits -= bitsPerChar;
      out += alphabet[(buffer >> bits) & ((1u << bitsPerChar) - 1)];
    }
  }
  // Zero-pads the leftover bits on the right: in base32, byte 0xff gives 31 ('7'), then 111
  // becomes 11100, 28 ('4').
  if (bits > 0) out += alphabet[(buffer << (bitsPerChar - bits)) & ((1u << bitsPerChar) - 1)];
  return out;
}

std::string hotp(std::string_view secret, std::int64_t counter) {
  // The counter is hashed as eight big-endian bytes, so the loop fills from the end.
  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(), mac, &macLen) ==
      nullptr) {
    return {};
  }
  // The offset is at most 15, so the four bytes read end by index 18 of SHA-1's 20.
  unsigned offset = mac[macLen - 1] & 0x0f;
  std::uint32_t value = ((mac[offset] & 0x7fu) << 24) | (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char code[8];
  // Zero padding matters: 42 must become "000042", since totpAccepts compares text of exactly six
  // characters.
  std::snprintf(code, sizeof code, "%06u", value % 1000000u);
  return code;
}

std::int64_t stepOf(Time at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() / kStepSeconds;
}

}  // namespace

std::string base32(std::string_view bytes) {
  return encodeBits(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5);
}

std::string base64url(std::string_view bytes) {
  return encodeBits(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6);
}

std::string randomBytes(size_t bytes) {
  std::string out(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(bytes)) != 1) return {};
  return out;
}

std::string randomToken() {
  std::string raw = randomBytes(32);
  if (raw.empty()) return {};
  std::string token = base64url(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return token;
}

std::string totpCode(std::string_view secret, Time at) {
  return hotp(secret, stepOf(at));
}

bool totpAccepts(std::string_view secret, std::string_view code, Time at) {
  if (code.size() != 6) return false;
  std::int64_t step = stepOf(at);
  // At 59 seconds the step is 1, so codes of steps 0 to 2 match.
  for (std::int64_t s = step - 1; s <= step + 1; ++s) {
    std::string want = hotp(secret, s);
    // The size test also rejects the empty result of a failed HMAC before the constant-time
    // compare reads it.
    if (want.size() == code.size() && CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0) return true;
  }
  return false;
}

}  // namespace pelmar::devportal
