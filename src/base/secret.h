#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void zeroBytes(void* data, size_t size);

// The one buffer for a secret (password, cookie, grant, management password,
// helper request, a profile holding a private key, a sign-in document): its
// bytes are zeroed whenever it lets go of them (destroyed, assigned, moved
// from, cleared, grown into a larger buffer). It is never copied behind the
// caller's back: it moves, and a second copy is made only through clone(),
// which is a Secret too. Constructing from a text that is handed over zeroes
// that text. It is built only on purpose (no conversion from a text), read
// through view() or str(), and filled only through its own append, so no
// caller can grow it into a plain buffer that is freed unzeroed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string&& value) : value_(std::move(value)) { wipe(value); }
  explicit Secret(std::string_view value) : value_(value) {}
  explicit Secret(const char* value) : value_(value) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe(value_);
      value_ = std::move(other.value_);
      wipe(other.value_);
    }
    return *this;
  }
  ~Secret() { wipe(value_); }

  // A second Secret holding the same bytes.
  Secret clone() const { return Secret(view()); }

  // The text, for building requests, comparing and handing to C interfaces.
  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  size_t capacity() const { return value_.capacity(); }
  void clear() { wipe(value_); }

  // Makes room for at least `n` bytes; moving to a larger buffer zeroes the
  // one it leaves.
  void reserve(size_t n);
  Secret& append(std::string_view text);
  Secret& append(size_t count, char c);
  void push_back(char c) { append(1, c); }
  Secret& operator+=(std::string_view text) { return append(text); }
  Secret& operator+=(char c) { return append(1, c); }

  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }

 private:
  // Room for `extra` more bytes, growing geometrically through reserve().
  void makeRoom(size_t extra);
  // Zeroes the whole capacity, so bytes of a shorter earlier value go too.
  static void wipe(std::string& s) {
    s.resize(s.capacity());
    zeroBytes(s.data(), s.size());
    s.clear();
  }

  std::string value_;
};

}  // namespace pelmar
