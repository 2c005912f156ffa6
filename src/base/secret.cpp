#include "base/secret.h"

#include <string.h>

namespace pelmar {

void zeroBytes(void* data, size_t size) {
  // explicit_bzero is never optimised away, even right before a free.
  if (size != 0) ::explicit_bzero(data, size);
}

}  // namespace pelmar
