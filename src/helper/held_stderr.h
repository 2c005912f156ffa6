#pragma once

#include <cstddef>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmar {

// At most this much of what the helper wrote to standard error reaches the caller.
inline constexpr size_t kHeldStderrCap = 64 * 1024;

// The helper's standard error while it holds the machine-wide lock: its
// warnings, OpenVPN's reasons and what OpenVPN prints before it goes to the
// background all go to a memory file in the helper's own descriptor 2, and
// reach the caller's standard error only when the start is over and the lock
// released, written like the reply (by a short-lived child, within
// kHelperReplyDeadline). A caller that never reads its standard error holds
// neither the lock nor the helper.
class HeldStandardError {
 public:
  // Moves the caller's standard error to a close-on-exec descriptor and puts
  // a memory file in place of descriptor 2.
  static Result<HeldStandardError> hold();

  // Sends what was written meanwhile (at most kHeldStderrCap bytes) to the
  // caller's standard error and lets it go. Descriptor 2 stays the memory
  // file, so anything written later never blocks. Error: "write standard
  // error: <cause>".
  Result<void> deliver(const Clock& clock);

 private:
  explicit HeldStandardError(UniqueFd caller) : caller_(std::move(caller)) {}
  UniqueFd caller_;
};

}  // namespace pelmar
