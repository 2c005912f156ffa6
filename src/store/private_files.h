#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/secret.h"

namespace pelmar {

// Creates the directory (and missing parents, mode 0700 as the umask allows)
// and makes it private: a real directory, not a symbolic link, mode exactly 0700.
Result<void> secureDir(const std::string& path);

// Replaces the file at path with data (the directories from env's config
// directory down to it made private too), atomically: a temporary ".pelmar-*" file
// in the same directory, mode 0600, fsync, rename. On any failure the old file
// stays as it was and no temporary file is left behind.
Result<void> writePrivate(const Env& env, const std::string& path, std::string_view data);

// The whole content of a private file (regular, mode exactly 0600, at most max
// bytes, in a directory of mode exactly 0700, no symbolic links). A missing
// directory or file gives an error that tests isNotExist(); nothing is repaired.
// The content may be a secret (a cookie, a private key), so it comes in one.
Result<Secret> readPrivate(const Env& env, const std::string& path, size_t max);

// Removes a file; the error keeps errno so a missing file tests isNotExist().
Result<void> removeFile(const std::string& path);

}  // namespace pelmar
