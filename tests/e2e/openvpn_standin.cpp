// Stands in for /usr/sbin/openvpn where the real program cannot show what it
// was given: writes its arguments, environment, umask, working directory and
// open descriptors to the file named by $STANDIN_OUT or, since the helper
// clears the environment, /run/sandbox/standin.out; then exits 1.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const mode_t mask = ::umask(0);
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  char cwd[PATH_MAX] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const char* path = std::getenv("STANDIN_OUT");
  FILE* out = std::fopen(path ? path : "/run/sandbox/standin.out", "w");
  if (out == nullptr) return 2;
  for (int i = 1; i < argc; ++i)
    std::fprintf(out, "arg %s\n", argv[i]);
  for (char** e = environ; *e != nullptr; ++e)
    std::fprintf(out, "env %s\n", *e);
  std::fprintf(out, "umask %04o\ncwd %s\n", static_cast<unsigned>(mask), cwd);
  for (int fd : fds)
    std::fprintf(out, "fd %d\n", fd);
  std::fclose(out);
  return 1;
}
