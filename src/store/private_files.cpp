#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/directories.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "store/config_dir.h"

namespace pelmar {

namespace {

constexpr mode_t kPermBits = 0777;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// A real directory (not a symbolic link) owned by this user.
bool ownDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The directories above dir, from the pelmar directory down, when dir lies
// below it; none otherwise. A link or a foreign directory anywhere on that
// road would lead reads and writes elsewhere, so each is checked like dir.
std::vector<std::string> directoriesAbove(const Env& env, const std::string& dir) {
  std::vector<std::string> above;
  const auto& root = env.configDir();
  if (!root || !dir.starts_with(*root + "/")) return above;
  for (size_t slash = root->size(); slash < dir.size(); slash = dir.find('/', slash + 1)) {
    above.push_back(dir.substr(0, slash));
  }
  return above;
}

// readPrivate's check of one directory: private, and not repaired here.
Result<void> checkPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return failErrno(ENOENT, "lstat " + dir);
    return fail("unsafe Pelmar directory");
  }
  if (!ownDirectory(st) || (st.st_mode & kPermBits) != kPrivateDirMode) return fail("unsafe Pelmar directory");
  return {};
}

// Flushes a directory's entries, so a rename in it survives a crash.
Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failErrno(errno, "open " + dir);
  if (::fsync(fd.get()) != 0) return failErrno(errno, "sync " + dir);
  return {};
}

}  // namespace

Result<void> secureDir(const std::string& path) {
  if (auto made = makeDirAll(path, kPrivateDirMode); !made) return made;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !ownDirectory(st)) return fail("unsafe Pelmar directory");
  if (::chmod(path.c_str(), kPrivateDirMode) != 0) return failErrno(errno, "chmod " + path);
  return {};
}

Result<void> writePrivate(const Env& env, const std::string& path, std::string_view data) {
  const std::string dir = parentDir(path);
  for (const std::string& above : directoriesAbove(env, dir)) {
    if (auto secured = secureDir(above); !secured) return secured;
  }
  if (auto secured = secureDir(dir); !secured) return secured;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & kPermBits) != kPrivateFileMode) {
      return fail("unsafe existing Pelmar file");
    }
  } else if (errno != ENOENT) {
    return failErrno(errno, "lstat " + path);
  }

  std::string tmpName = dir + "/.pelmar-XXXXXX";
  UniqueFd fd(::mkostemp(tmpName.data(), O_CLOEXEC));
  if (!fd.valid()) return failErrno(errno, "open " + dir + "/.pelmar-*");
  // Until the rename succeeds, every way out deletes the temporary file.
  bool renamed = false;
  struct Cleanup {
    UniqueFd& fd;
    const std::string& name;
    bool& renamed;
    ~Cleanup() {
      fd.reset();
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{fd, tmpName, renamed};

  if (::fchmod(fd.get(), kPrivateFileMode) != 0) return failErrno(errno, "chmod " + tmpName);
  // A local file needs no deadline; the write only loops over short writes.
  if (auto w = writeAll(fd.get(), data, Deadline::max(), tmpName); !w) return w;
  if (::fsync(fd.get()) != 0) return failErrno(errno, "sync " + tmpName);
  if (fd.reset() != 0) return failErrno(errno, "close " + tmpName);
  if (::rename(tmpName.c_str(), path.c_str()) != 0) return failErrno(errno, "rename " + tmpName + " " + path);
  renamed = true;
  return syncDir(dir);
}

Result<Secret> readPrivate(const Env& env, const std::string& path, size_t max) {
  const std::string dir = parentDir(path);
  for (const std::string& above : directoriesAbove(env, dir)) {
    if (auto checked = checkPrivateDir(above); !checked) return fail(checked.error());
  }
  if (auto checked = checkPrivateDir(dir); !checked) return fail(checked.error());

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failErrno(errno, "lstat " + path);
  const auto privateFile = [max](const struct stat& s) {
    return S_ISREG(s.st_mode) && (s.st_mode & kPermBits) == kPrivateFileMode && static_cast<size_t>(s.st_size) <= max;
  };
  if (!privateFile(st)) return fail("unsafe Pelmar file");

  // Opened without following links and checked again on the open file, so a
  // swap between the look and the open cannot slip another file in.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail("unsafe Pelmar file");
    return failErrno(errno, "open " + path);
  }
  if (::fstat(fd.get(), &st) != 0) return failErrno(errno, "stat " + path);
  if (!privateFile(st)) return fail("unsafe Pelmar file");

  auto data = readCapped(fd.get(), max, std::nullopt, path);
  if (!data) {
    // The file grew past the cap while being read.
    if (data.error().hasErrno(EFBIG)) return fail("unsafe Pelmar file");
    return fail(data.error());
  }
  return data;
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failErrno(errno, "remove " + path);
  return {};
}

}  // namespace pelmar
