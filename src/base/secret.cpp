#include "base/secret.h"

#include <string.h>

namespace pelmar {

// explicit_bzero (glibc) keeps base free of libcrypto, so the browser bridge,
// which links base, loads no TLS library at its start.
void zeroBytes(void* data, size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

}  // namespace pelmar
