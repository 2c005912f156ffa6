#include "base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace pelmar {

Result<void> disableCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return failErrno(errno, "cannot switch core dumps off");
  // Also keeps other processes of this user from reading our memory through
  // ptrace or /proc.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failErrno(errno, "cannot switch core dumps off");
  return {};
}

}  // namespace pelmar
