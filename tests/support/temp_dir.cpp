/*
 * Provides scratch directories, scoped environment changes and small file helpers for tests. The
 * two classes undo their effect in their destructors, so a test that returns early still cleans
 * up.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelmar::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelmar-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permissions may have been narrowed by a test; open them up again first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is opened before the iterator advances into the directory. Links are skipped
    // because chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // had_ tells a variable that was empty from one that was unset, so each is restored as it was.
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void writeFile(const std::string& path, const std::string& data, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes the file, and so flushes it, before chmod sets the exact mode
    // whatever the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // No real result can equal this, since the mask below allows at most 07777.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, not an exception.
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pelmar::testing
