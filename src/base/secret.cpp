#include "base/secret.h"

#include <string.h>

#include <algorithm>
#include <functional>

namespace pelmar {

// explicit_bzero (glibc) keeps base free of libcrypto, so the browser bridge,
// which links base, loads no TLS library at its start.
void zeroBytes(void* data, size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

// std::string would move its bytes to a new buffer and free the old one
// unzeroed; here the copy is made by hand and the old buffer zeroed first.
void Secret::reserve(size_t n) {
  if (n <= value_.capacity()) return;
  std::string larger;
  larger.reserve(n);
  larger.append(value_);
  wipe(value_);
  value_.swap(larger);
  // `larger` now holds the old buffer, already zeroed; it is freed as such.
}

void Secret::makeRoom(size_t extra) {
  const size_t need = value_.size() + extra;
  if (need <= value_.capacity()) return;
  reserve(std::max(need, 2 * value_.capacity()));
}

Secret& Secret::append(std::string_view text) {
  // Text taken from this Secret itself would move with the bytes.
  const std::less_equal<const char*> le;
  const bool own = le(value_.data(), text.data()) && le(text.data(), value_.data() + value_.size());
  const size_t offset = own ? static_cast<size_t>(text.data() - value_.data()) : 0;
  makeRoom(text.size());
  if (own) text = std::string_view(value_.data() + offset, text.size());
  value_.append(text);
  return *this;
}

Secret& Secret::append(size_t count, char c) {
  makeRoom(count);
  value_.append(count, c);
  return *this;
}

}  // namespace pelmar
