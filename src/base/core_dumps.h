#pragma once

#include "base/error.h"

namespace pelmar {

// Switches core dumps off for this process for good: RLIMIT_CORE 0 (soft and
// hard) and not dumpable. Commands that hold a password, a sign-in code, a
// grant, a private key or the management password call it first: libraries
// keep copies of such secrets in freed memory where zeroing cannot reach.
// The command dispatcher calls it once, before every command.
Result<void> disableCoreDumps();

}  // namespace pelmar
