#pragma once

// Notices when the file of the running program is removed or replaced (a
// package removal or upgrade), so that the controller does not run on from a
// deleted file: removed, it stops; replaced, it ends with an error so that
// the user service (Restart=on-failure) starts the new program.

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace pelmar {

enum class ProgramChange { kNone, kRemoved, kReplaced };

// How long a removed program file is waited for to come back (an installer
// that deletes the old file before it writes the new one).
inline constexpr auto kProgramReturnWait = std::chrono::seconds(2);

class ProgramWatch {
 public:
  // Watches the directory of /proc/self/exe; nothing when that cannot be
  // read or watched (the controller then simply runs on).
  static std::optional<ProgramWatch> open();

  // Readable when something changed in the program's directory.
  int fd() const { return fd_.get(); }

  // After fd() was readable: reads the events and tells what became of the
  // program file. A removal is waited on for kProgramReturnWait, for a new
  // file under the same name.
  ProgramChange changed(const Clock& clock);

 private:
  ProgramWatch(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void drain();
  UniqueFd fd_;
  std::string path_;
};

}  // namespace pelmar
