#pragma once

// One JSON layer for every record the system reads or writes.
//
// A record describes its fields once, in field order, for both directions:
//
//   struct ClientSession {
//     std::string Origin; ...
//     template <class Self, class F> static void fields(Self& self, F&& f) {
//       f("origin", self.Origin); ...
//     }
//   };
//
// Writing is compact, keys in field order, with '<', '>', '&', U+2028 and U+2029
// escaped as \uXXXX, and times as RFC 3339 with the local offset. Reading is
// strict on types (a string where a number belongs fails; 1.5 or 1e3 is not an
// integer; integers must fit their field) and lenient on unknown, missing or
// null keys (the field is left empty). Nothing may follow the one value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace pelmar {

// Marks a field that is left out of the written object when it is empty
// (an empty text, a zero number, an empty list). Reading is unchanged.
template <class T>
struct OmitEmpty {
  T& value;
};
template <class T>
OmitEmpty<T> omitEmpty(T& v) {
  return OmitEmpty<T>{v};
}

namespace jsondetail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::fields(std::declval<T&>(), [](const char*, auto&) {}))>> : std::true_type {};

// Appends `s` as a JSON string; the Secret form grows through Secret's own
// append, so a secret's bytes are never left in a freed buffer.
void appendString(std::string& out, std::string_view s);
void appendString(Secret& out, std::string_view s);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Secret> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class Out, class T>
void write(Out& out, const T& v);

template <class T>
struct OptionalTraits : std::false_type {};
template <class T>
struct OptionalTraits<std::optional<T>> : std::true_type {};

template <class Out>
class ObjectWriter {
 public:
  explicit ObjectWriter(Out& out) : out_(out) {}
  template <class T>
  void operator()(const char* key, const T& value) {
    if constexpr (OptionalTraits<T>::value) {
      if (!value) return;
      emitKey(key);
      write(out_, *value);
    } else {
      emitKey(key);
      write(out_, value);
    }
  }
  template <class T>
  void operator()(const char* key, OmitEmpty<T> field) {
    if (isEmpty(field.value)) return;
    (*this)(key, field.value);
  }

 private:
  void emitKey(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    appendString(out_, key);
    out_ += ':';
  }
  Out& out_;
  bool first_ = true;
};

template <class Out, class T>
void write(Out& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, Secret>) {
    appendString(out, v.view());
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    appendString(out, formatRFC3339(v));
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      appendString(out, val);
    }
    out += '}';
  } else if constexpr (IsRecord<T>::value) {
    out += '{';
    ObjectWriter<Out> w(out);
    T::fields(v, w);
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write(out, item);
    }
    out += ']';
  }
}

Error typeError(const nlohmann::json& j, std::string_view want, std::string_view where);
Result<std::int64_t> readInt(const nlohmann::json& j, std::int64_t min, std::int64_t max, std::string_view where);

// A parsed document whose string values were lifted out before the JSON
// library saw the text: the library's lexer and tree hold only an index in
// their place (its freed buffers would otherwise keep a copy of every secret),
// and the values themselves live in Secrets.
struct Parsed {
  nlohmann::json tree;
  std::vector<Secret> strings;

  // The text behind a string node of the tree.
  std::string_view text(const nlohmann::json& j) const;
};
Result<Parsed> parse(std::string_view text);

template <class T>
Result<void> read(const Parsed& doc, const nlohmann::json& j, T& out, std::string_view where);

class ObjectReader {
 public:
  ObjectReader(const Parsed& doc, const nlohmann::json& obj) : doc_(doc), obj_(obj) {}
  template <class T>
  void operator()(const char* key, T& value) {
    if (error) return;
    auto it = obj_.find(key);
    if (it == obj_.end()) return;
    auto r = read(doc_, *it, value, key);
    if (!r) error = r.error();
  }
  template <class T>
  void operator()(const char* key, OmitEmpty<T> field) {
    (*this)(key, field.value);
  }
  std::optional<Error> error;

 private:
  const Parsed& doc_;
  const nlohmann::json& obj_;
};

template <class T>
Result<void> read(const Parsed& doc, const nlohmann::json& j, T& out, std::string_view where) {
  if (j.is_null()) return {};  // null leaves the field as it is
  if constexpr (OptionalTraits<T>::value) {
    typename T::value_type v{};
    auto r = read(doc, j, v, where);
    if (!r) return r;
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(typeError(j, "string", where));
    out = doc.text(j);
    return {};
  } else if constexpr (std::is_same_v<T, Secret>) {
    if (!j.is_string()) return fail(typeError(j, "string", where));
    out = Secret(doc.text(j));
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(typeError(j, "bool", where));
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto v = readInt(j, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                     static_cast<std::int64_t>(std::numeric_limits<T>::max()), where);
    if (!v) return fail(v.error());
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return fail(typeError(j, "time", where));
    auto t = parseRFC3339(doc.text(j));
    if (!t) return fail(t.error());
    out = *t;
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!j.is_object()) return fail(typeError(j, "object", where));
    for (const auto& [k, v] : j.items()) {
      std::string s;
      auto r = read(doc, v, s, k);
      if (!r) return r;
      out[k] = std::move(s);
    }
    return {};
  } else if constexpr (IsRecord<T>::value) {
    if (!j.is_object()) return fail(typeError(j, "object", where));
    ObjectReader reader(doc, j);
    T::fields(out, reader);
    if (reader.error) return fail(*reader.error);
    return {};
  } else {
    if (!j.is_array()) return fail(typeError(j, "array", where));
    T list;
    for (const auto& item : j) {
      typename T::value_type v{};
      auto r = read(doc, item, v, where);
      if (!r) return r;
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return {};
  }
}

}  // namespace jsondetail

// Compact JSON of a record, list, map, text, number or time.
template <class T>
std::string encodeJson(const T& value) {
  std::string out;
  jsondetail::write(out, value);
  return out;
}

// The same, for a value that holds a secret: written into a Secret with room
// for `reserve` bytes up front.
template <class T>
Secret encodeSecretJson(const T& value, size_t reserve = 256) {
  Secret out;
  out.reserve(reserve);
  jsondetail::write(out, value);
  return out;
}

// Decodes exactly one JSON value into `out`; a top-level null leaves it unchanged.
template <class T>
Result<void> decodeJson(std::string_view text, T& out) {
  auto parsed = jsondetail::parse(text);
  if (!parsed) return fail(parsed.error());
  return jsondetail::read(*parsed, parsed->tree, out, "");
}

// An empty JSON object, "{}", for request bodies that carry nothing.
struct EmptyObject {
  template <class Self, class F>
  static void fields(Self&, F&&) {}
};

}  // namespace pelmar
