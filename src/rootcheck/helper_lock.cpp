/*
 * Opens and checks the lock file in one shared step, then takes flock on it, either in a single
 * try or by retrying until a deadline. The lock lives with the open descriptor, so the returned
 * UniqueFd is the lock, and a failed attempt closes it on return.
 */
#include "rootcheck/helper_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace pelmar {

namespace {

Result<UniqueFd> openHelperLock(std::string_view runtimeDir) {
  const std::string path = std::string(runtimeDir) + "/helper.lock";
  // O_NOFOLLOW: a symbolic link planted in place of the lock file is refused.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(Error::wrap("cannot open VPN helper lock", errnoError(errno, "open " + path)));
  // The descriptor's own status, so nothing can be swapped in after the open.
  struct stat st {};
  // open applies 0600 only to a file it creates; one that already exists keeps its mode, so the
  // mode is compared here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) {
    return fail("unsafe VPN helper lock");
  }
  if (st.st_uid != 0) return fail("VPN helper lock is not root-owned");
  return fd;
}

constexpr std::string_view kHelperBusy = "another VPN connection is starting";

}  // namespace

Result<UniqueFd> acquireHelperLock(std::string_view runtimeDir) {
  auto fd = openHelperLock(runtimeDir);
  if (!fd) return fd;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return fail(std::string(kHelperBusy));
  return fd;
}

Result<UniqueFd> acquireHelperLockWithin(std::string_view runtimeDir, std::chrono::milliseconds wait, Clock& clock) {
  auto fd = openHelperLock(runtimeDir);
  if (!fd) return fd;
  const Deadline deadline = clock.deadlineAfter(wait);
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK means that another holder has the lock; other errors end the wait at once
    // with the same text. The time is checked after a failed try, so even a zero wait makes one
    // attempt.
    if (errno != EWOULDBLOCK || timeLeft(deadline).count() <= 0) return fail(std::string(kHelperBusy));
    clock.sleep(kHelperLockPause);
  }
  return fd;
}

}  // namespace pelmar
