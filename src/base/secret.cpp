#include "base/secret.h"

#include <openssl/crypto.h>

namespace pelmar {

void zeroBytes(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace pelmar
