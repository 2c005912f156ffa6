#pragma once

#include <string>
#include <vector>

namespace pelmar::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Small file helpers for fixtures.
void writeFile(const std::string& path, const std::string& data, unsigned mode = 0600);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
unsigned modeOf(const std::string& path);  // permission bits, without following links
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> listDir(const std::string& path);

}  // namespace pelmar::testing
