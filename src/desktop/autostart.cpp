/*
 * Reads and writes the desktop entry that decides whether the window starts at sign-in. Reading
 * tries the user's file first and turns to the system-wide one only when the user's cannot be
 * located or opened. Writing builds a whole new entry and renames it into place, so nothing else
 * the old file held is kept. Both directions meet in two keys: the writer sets them in agreement,
 * while the reader lets either one turn the start off.
 */
#include "desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "base/fd_io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "store/config_dir.h"

namespace pelmar::desktop {

namespace {

// An autostart entry is a few hundred bytes; anything larger is not ours.
constexpr std::streamsize kMaxEntry = 65536;

// Reads at most kMaxEntry bytes; a longer file is cut there, not refused. Shrinking to gcount()
// keeps a short read, which also sets the stream's fail bit. An empty file gives an empty string,
// not nullopt.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxEntry), '\0');
  in.read(text.data(), kMaxEntry);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string entryText(bool on) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pelmar VPN\n"
      "Comment=The Pelmar VPN window and status icon at sign-in to the desktop\n"
      "Exec=pelmar-desktop\n"
      "Icon=pelmar-desktop\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=";
  text += on ? "true\n" : "false\n";
  text += "Hidden=";
  // Hidden has the opposite sense to the key above: on writes "true" there and "false" here.
  text += on ? "false\n" : "true\n";
  return text;
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  const std::string dir = parentDir(path);
  // Creates one level only, so the directory above must already exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoError(errno, "mkdir " + dir));
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems.
  std::string temp = dir + "/.pelmar-desktop-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return fail(errnoError(errno, "create a file in " + dir));
  // The Error argument is built before this body runs, so unlink cannot disturb the errno it
  // reports.
  auto undo = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // mkstemp creates the file readable by its owner alone.
  if (::fchmod(fd.get(), 0644) != 0) return undo(errnoError(errno, "chmod " + temp));
  if (const int err = writeFully(fd.get(), data); err != 0) return undo(errnoError(err, "write " + temp));
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return undo(errnoError(errno, "fsync " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) return undo(errnoError(errno, "rename to " + path));
  return {};
}

}  // namespace

bool entryTurnsOff(std::string_view text) {
  bool inEntry = false;
  bool off = false;
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    // Once off is set, no later line clears it: "Hidden=true" followed by "Hidden=false" is still
    // off. Values are compared exactly, so "True" does not count.
    if (key == "Hidden") off = off || value == "true";
    if (key == "X-GNOME-Autostart-enabled") off = off || value == "false";
  }
  return off;
}

Result<std::string> userAutostartPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return parentDir(*dir) + "/autostart/pelmar-desktop.desktop";
}

bool startsAtSignIn(const Env& env, std::string_view systemEntry) {
  if (auto path = userAutostartPath(env)) {
    // The user's file decides alone once it opens; an empty one has no key that turns the start
    // off, so it means on.
    if (auto own = readSmallFile(*path)) return !entryTurnsOff(*own);
  }
  auto system = readSmallFile(std::string(systemEntry));
  return system && !entryTurnsOff(*system);
}

Result<void> setStartAtSignIn(const Env& env, bool on) {
  auto path = userAutostartPath(env);
  if (!path) return fail(Error::wrap("cannot save the start at sign-in", path.error()));
  if (auto r = replaceFile(*path, entryText(on)); !r) {
    return fail(Error::wrap("cannot save the start at sign-in", r.error()));
  }
  return {};
}

}  // namespace pelmar::desktop
