#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void zeroBytes(void* data, size_t size);
inline void zeroString(std::string& s) {
  zeroBytes(s.data(), s.size());
  s.clear();
}

// A text that holds a secret (password, cookie, grant, management password);
// its bytes are zeroed when it goes out of scope or is replaced.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { zeroString(other.value_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      zeroString(value_);
      value_ = std::move(other.value_);
      zeroString(other.value_);
    }
    return *this;
  }
  ~Secret() { zeroString(value_); }

  std::string& str() { return value_; }
  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }

 private:
  std::string value_;
};

// Zeroes the given text when the scope ends, whatever path leaves it.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::string& s) : s_(s) {}
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit() { zeroBytes(s_.data(), s_.size()); }

 private:
  std::string& s_;
};

}  // namespace pelmar
