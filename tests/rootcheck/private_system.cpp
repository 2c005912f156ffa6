#include "private_system.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace pelmar::testing {

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void tmpfsAt(const char* path) {
  must(::mount("pelmar-test", path, "tmpfs", 0, "mode=0755") == 0, std::string("mount tmpfs on ") + path);
}

void emptyDir(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator(path))
    std::filesystem::remove_all(e.path());
}

}  // namespace

void enterPrivateSystem() {
  static bool entered = false;
  if (entered) return;
  must(::unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
  must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  tmpfsAt("/usr/local/bin");
  tmpfsAt("/run");
  must(::mkdir("/run/etc-upper", 0755) == 0 && ::mkdir("/run/etc-work", 0755) == 0, "mkdir overlay dirs");
  must(::mount("pelmar-test-etc", "/etc", "overlay", 0,
               "lowerdir=/etc,upperdir=/run/etc-upper,workdir=/run/etc-work") == 0,
       "mount overlay on /etc");
  ::mkdir("/etc/pelmar", 0755);
  tmpfsAt("/etc/pelmar");
  // A second tmpfs hides the overlay's directories; the overlay keeps them.
  tmpfsAt("/run");
  entered = true;
}

void installProgram(unsigned mode) {
  std::filesystem::remove("/usr/local/bin/pelmar");
  writeFile("/usr/local/bin/pelmar", "#!/bin/sh\nexit 0\n", mode);
  must(::chown("/usr/local/bin/pelmar", 0, 0) == 0 && ::chmod("/usr/local/bin/pelmar", mode) == 0, "install program");
}

void chownTo(const std::string& path, unsigned uid, unsigned gid) {
  must(::chown(path.c_str(), uid, gid) == 0, "chown " + path);
}

void resetPrivateSystem() {
  enterPrivateSystem();
  for (const char* dir : {"/usr/local/bin", "/etc/pelmar", "/run"}) {
    emptyDir(dir);
    must(::chown(dir, 0, 0) == 0 && ::chmod(dir, 0755) == 0, std::string("reset ") + dir);
  }
  installProgram();
}

}  // namespace pelmar::testing
