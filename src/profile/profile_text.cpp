#include "profile/profile_text.h"

#include <array>
#include <cstdint>

#include "base/secret.h"

namespace pelmar {

namespace {

// Length of the Unicode White_Space character at the start of s, or 0.
size_t whiteSpaceAt(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(0);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b == 0xC2 && s.size() >= 2) {
    unsigned char c = byte(1);
    return c == 0x85 || c == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if ((b == 0xE1 || b == 0xE2 || b == 0xE3) && s.size() >= 3) {
    char32_t cp = (char32_t(b & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | char32_t(byte(2) & 0x3F);
    if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                 cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

constexpr std::array<int8_t, 256> kBase64 = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Strict base64: length a multiple of four, "=" only as final padding.
// Decoded into a Secret: a key's bytes, also the part decoded before a bad
// character, are zeroed when they go.
std::optional<Secret> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  Secret out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      int d = kBase64[c];
      if (d < 0) {
        if (!(last && c == '=' && j >= 4 - pad)) return std::nullopt;
        d = 0;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (!last || pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (!last || pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The text up to the next line feed (or the end), and what follows it.
std::pair<std::string_view, std::string_view> cutLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// "<prefix>TYPE-----" followed only by spaces or tabs; the TYPE, or nothing.
std::optional<std::string_view> boundaryType(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  while (!line.empty() && isBlank(line.back()))
    line.remove_suffix(1);
  constexpr std::string_view kDashes = "-----";
  if (!line.ends_with(kDashes)) return std::nullopt;
  line.remove_suffix(kDashes.size());
  if (line.empty() || line.find(kDashes) != std::string_view::npos) return std::nullopt;
  for (char c : line) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return line;
}

}  // namespace

std::vector<std::string_view> whiteSpaceFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < line.size()) {
    size_t ws = whiteSpaceAt(line.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

std::optional<int> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) value = 65536;  // stays out of range without overflowing
  }
  if (negative || value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<PemBlock> decodePem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = text.starts_with(kBegin) ? 0 : text.find("\n-----BEGIN ");
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0) ++at;

  auto [beginLine, body] = cutLine(text.substr(at));
  auto type = boundaryType(beginLine, kBegin);
  if (!type) return std::nullopt;

  // A key block's text is a secret: one buffer as large as the block, so it
  // never grows (and moves) a character at a time.
  Secret base64;
  base64.reserve(body.size());
  while (true) {
    if (body.empty()) return std::nullopt;  // no END line
    auto [line, rest] = cutLine(body);
    body = rest;
    if (line.starts_with("-----END ")) {
      auto endType = boundaryType(line, "-----END ");
      if (!endType || *endType != *type) return std::nullopt;
      break;
    }
    for (char c : line) {
      if (!isBlank(c)) base64 += c;
    }
  }
  auto bytes = decodeBase64(base64.view());
  if (!bytes) return std::nullopt;
  return PemBlock{std::string(*type), std::move(*bytes), body};
}

bool onlyWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) return false;
  }
  return true;
}

}  // namespace pelmar
