#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace pelmar::jsondetail {

namespace {

// Both outputs take the same appends: a std::string, or a Secret that zeroes
// every buffer it leaves while growing.
template <class Out>
void appendStringTo(Out& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";  // invalid UTF-8 is replaced, so the output stays valid JSON
        ++i;
        continue;
      }
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(std::string_view four) {
  unsigned v = 0;
  for (char c : four) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else
      v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

// The four hex digits of a "\uXXXX" escape at text[i] (the backslash), if there is one.
std::optional<unsigned> unicodeEscape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  const std::string_view four = text.substr(i + 2, 4);
  if (!std::ranges::all_of(four, isHex)) return std::nullopt;
  return hexValue(four);
}

void appendCodePoint(Secret& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the JSON string whose opening quote is text[start] into `out`, with
// the JSON library's rules (no raw control characters, only the standard
// escapes, surrogates only in pairs, valid UTF-8). Returns the index after
// the closing quote, or nothing when the string is not valid JSON, which
// makes the whole document invalid.
std::optional<size_t> decodeString(std::string_view text, size_t start, Secret& out) {
  // The decoded text is never longer than its JSON form: one buffer, no growth.
  size_t end = start + 1;
  while (end < text.size() && text[end] != '"')
    end += text[end] == '\\' ? 2 : 1;
  out.reserve(std::min(end, text.size()) - start);
  for (size_t i = start + 1; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(text.substr(i));
      if (n == 0) return std::nullopt;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    switch (text[i + 1]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const auto unit = unicodeEscape(text, i);
        if (!unit) return std::nullopt;
        i += 6;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = unicodeEscape(text, i);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          appendCodePoint(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        } else {
          appendCodePoint(out, *unit);
        }
        continue;
      }
      default:
        return std::nullopt;
    }
    i += 2;
  }
  return std::nullopt;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  appendStringTo(out, s);
}

void appendString(Secret& out, std::string_view s) {
  appendStringTo(out, s);
}

Error typeError(const nlohmann::json& j, std::string_view want, std::string_view where) {
  std::string text = "json: cannot decode ";
  text += j.type_name();
  text += " as ";
  text += want;
  if (!where.empty()) {
    text += " in field \"";
    text += where;
    text += '"';
  }
  return Error(std::move(text));
}

Result<std::int64_t> readInt(const nlohmann::json& j, std::int64_t min, std::int64_t max, std::string_view where) {
  std::int64_t v;
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return fail(typeError(j, "an integer in range", where));
    v = static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    v = j.get<std::int64_t>();
  } else {
    return fail(typeError(j, "integer", where));
  }
  if (v < min || v > max) return fail(typeError(j, "an integer in range", where));
  return v;
}

std::string_view Parsed::text(const nlohmann::json& j) const {
  const std::string& index = j.get_ref<const std::string&>();
  size_t i = 0;
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
  if (ec != std::errc() || end != index.data() + index.size() || i >= strings.size()) return index;
  return strings[i].view();
}

// Every string value is decoded here into a Secret and replaced by its index
// before the library parses the rest; keys (followed by ':') stay as they are.
// Replacing one valid string token by another keeps a valid document valid
// and an invalid one invalid.
Result<Parsed> parse(std::string_view text) {
  Parsed doc;
  std::string skeleton;
  skeleton.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      skeleton += text[i++];
      continue;
    }
    Secret value;
    const auto end = decodeString(text, i, value);
    if (!end) return fail("json: invalid JSON document");
    size_t next = *end;
    while (next < text.size() && isJsonSpace(text[next]))
      ++next;
    if (next < text.size() && text[next] == ':') {
      skeleton.append(text.substr(i, *end - i));
    } else {
      skeleton += '"';
      skeleton += std::to_string(doc.strings.size());
      skeleton += '"';
      doc.strings.push_back(std::move(value));
    }
    i = *end;
  }
  doc.tree = nlohmann::json::parse(skeleton.begin(), skeleton.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.tree.is_discarded()) return fail("json: invalid JSON document");
  return doc;
}

}  // namespace pelmar::jsondetail
