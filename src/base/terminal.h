#pragma once

#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace pelmar {

// Reads lines from a file descriptor through one buffer of 4096 bytes. The
// buffer is zeroed when the reader goes away, since it may have held a code.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // One line up to and including "\n"; end of input before a newline is an error.
  // The line may be a code, so it is read into a Secret.
  Result<void> readLine(Secret& line);

 private:
  static constexpr size_t kBufferSize = 4096;
  int fd_;
  char buf_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

bool isTerminal(int fd);

// Reads one line from the terminal on fd with echo switched off; the newline
// ends it and is not kept. The terminal's settings are restored on every path,
// also when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives during the read (the
// settings are restored, then the signal takes its default course).
Result<void> readHiddenLine(int fd, Secret& out);

}  // namespace pelmar
