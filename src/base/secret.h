#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void zeroBytes(void* data, size_t size);

// The one buffer for a secret (password, cookie, grant, management password,
// helper request, a profile holding a private key, a sign-in document): its
// bytes are zeroed whenever it lets go of them (destroyed, assigned, moved
// from, cleared). Every copy is a Secret too and zeroes itself in turn.
// Constructing from a text zeroes that text.
class Secret {
 public:
  Secret() = default;
  Secret(std::string&& value) : value_(value) { wipe(value); }
  Secret(const std::string& value) : value_(value) {}
  Secret(const char* value) : value_(value) {}
  Secret(const Secret& other) : value_(other.value_) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe(value_);
      value_ = other.value_;
    }
    return *this;
  }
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

  // The text, for building requests and comparing; mutable access is for
  // filling the buffer in place (reads, appends) without a copy.
  std::string& str() { return value_; }
  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }
  // Reads as text wherever a view is taken (checks, encoders, writes to a
  // private file); a view never outlives its owner's zeroing.
  operator std::string_view() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  void clear() { wipe(value_); }

  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }

 private:
  // Zeroes the whole capacity, so bytes of a shorter earlier value go too.
  static void wipe(std::string& s) {
    s.resize(s.capacity());
    zeroBytes(s.data(), s.size());
    s.clear();
  }

  std::string value_;
};

}  // namespace pelmar
