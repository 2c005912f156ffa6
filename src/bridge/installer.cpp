#include "bridge/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/directories.h"
#include "base/fd_io.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace pelmar {

namespace {

constexpr std::string_view kChromeManifestDir = "/.config/google-chrome/NativeMessagingHosts";
// Debian's own browser reads its user's hosts from its own profile directory;
// it is written only for a user who has that profile.
constexpr std::string_view kChromiumProfileDir = "/.config/chromium";
constexpr std::string_view kChromiumManifestDir = "/.config/chromium/NativeMessagingHosts";

// The path the kernel reports for the running program, without the marker it
// appends when the file was replaced after the start.
Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return failErrno(errno, "readlink /proc/self/exe");
  if (static_cast<size_t>(n) == buf.size()) return fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// A new file is made 0600; an existing one is truncated in place and keeps
// its mode.
Result<void> writeManifest(const std::string& path, std::string_view data) {
  bool created = true;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid() && errno == EEXIST) {
    created = false;
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  }
  if (!fd.valid()) return failErrno(errno, "open " + path);
  if (created && ::fchmod(fd.get(), 0600) != 0) return failErrno(errno, "chmod " + path);
  if (const int err = writeFully(fd.get(), data); err != 0) return failErrno(err, "write " + path);
  if (fd.reset() != 0) return failErrno(errno, "close " + path);
  return {};
}

// One browser's manifest in dir. The error names the browser: the Chromium
// one fails after Chrome's success line was printed, and the low-level text
// alone does not say which host could not be installed.
Result<void> installFor(std::string_view browser, const std::string& dir, const std::string& path,
                        std::string_view manifest) {
  // Only the folders made here are private; existing ones keep their modes.
  auto written = makeDirAll(dir, 0700, {.exactMode = true, .notDirectory = "not a directory"});
  if (written) written = writeManifest(path, manifest);
  if (!written)
    return fail(Error::wrap("cannot install the " + std::string(browser) + " native host", written.error()));
  return {};
}

}  // namespace

bool isExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::string hostManifest(std::string_view exePath, std::string_view id) {
  std::string origin = "chrome-extension://";
  origin += id;
  origin += '/';
  std::string out = "{\n";
  out += "  \"name\": " + encodeJson(std::string(kNativeHostName)) + ",\n";
  out += "  \"description\": \"Pelmar Access desktop bridge\",\n";
  out += "  \"path\": " + encodeJson(std::string(exePath)) + ",\n";
  out += "  \"type\": \"stdio\",\n";
  out += "  \"allowed_origins\": [\n";
  out += "    " + encodeJson(origin) + "\n";
  out += "  ]\n";
  out += "}\n";
  return out;
}

Result<void> install(std::string_view id, const InstalledReporter& reportInstalled, const Env& env) {
  if (!isExtensionID(id)) return fail("extension ID must be the 32-letter ID shown by Chrome");
  auto home = env.homeDir();
  if (!home) return fail(home.error());
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  const std::string manifest = hostManifest(*exe, id);
  const std::string fileName = "/" + std::string(kNativeHostName) + ".json";

  const std::string chromeDir = *home + std::string(kChromeManifestDir);
  if (auto r = installFor("Chrome", chromeDir, chromeDir + fileName, manifest); !r) return r;
  reportInstalled("Chrome", chromeDir + fileName);

  struct stat st {};
  const std::string chromiumProfile = *home + std::string(kChromiumProfileDir);
  if (::stat(chromiumProfile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::string chromiumDir = *home + std::string(kChromiumManifestDir);
  if (auto r = installFor("Chromium", chromiumDir, chromiumDir + fileName, manifest); !r) return r;
  reportInstalled("Chromium", chromiumDir + fileName);
  return {};
}

}  // namespace pelmar
