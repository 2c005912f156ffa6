#include "helper/hygiene.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "rootcheck/fixed_paths.h"

namespace pelmar {

namespace {

// Older kernels lack CLOSE_RANGE_CLOEXEC; then each open descriptor is marked.
void markDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  std::vector<int> fds;
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

void hardenHelperProcess() {
  // sudo's word for who asked (helperDesktopUid); nothing the helper starts gets it.
  const std::string desktopUid = EnvSettings::fromProcess().sudoUid.value_or("");
  ::clearenv();
  ::setenv("PATH", kHelperPath, 1);
  ::setenv("HOME", kHelperHome, 1);
  if (!desktopUid.empty()) ::setenv("SUDO_UID", desktopUid.c_str(), 1);
  ::umask(077);
  if (::chdir("/") != 0) ::_exit(1);  // "/" always exists; this cannot fail
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  markDescriptorsCloseOnExec();
}

}  // namespace pelmar
