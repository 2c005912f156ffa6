/*
 * Reads lines that may hold secrets, either buffered from a descriptor or typed at a terminal with
 * echo off, and appends them to a Secret. The hidden read changes process-wide state, namely the
 * terminal settings and four signal handlers, and shares the saved settings with its handler, so
 * only one such read may run at a time.
 */
#include "base/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmar {

LineReader::~LineReader() {
  zeroBytes(buf_, sizeof buf_);
}

Result<void> LineReader::readLine(Secret& line) {
  line.clear();
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_ + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      // With "ab\ncd" buffered, take is 3: the caller gets "ab\n" and start_ moves to 3, so the
      // next call begins with "cd". Without a newline the whole rest is taken and the loop reads
      // more.
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : end_ - start_;
      line.append(std::string_view(begin, take));
      start_ += take;
      if (nl) return {};
    }
    start_ = end_ = 0;
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "read standard input");
    }
    if (n == 0) return fail("read standard input: unexpected end of input");
    end_ = static_cast<size_t>(n);
  }
}

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

namespace {

// The settings to restore from a signal handler. A signal handler can reach
// nothing else, so this one piece of process state lives here.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalFd = -1;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal is blocked while its handler runs, so the raised one takes its default action once
// this returns.
extern "C" void restoreTerminalAndReraise(int sig) {
  if (gTerminalFd >= 0) ::tcsetattr(gTerminalFd, TCSAFLUSH, &gSavedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Switches echo off for its lifetime and restores the settings on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  Result<void> engage() {
    // The settings are saved before the handler is installed, and gTerminalFd is set before echo
    // goes off, so the handler neither restores from an unfilled struct nor misses a silenced
    // terminal.
    if (::tcgetattr(fd_, &gSavedTerminal) != 0) return failErrno(errno, "read terminal settings");
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &sa, &old_[i]);
    gTerminalFd = fd_;
    struct termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return failErrno(errno, "switch terminal echo off");
    return {};
  }
  ~EchoOff() {
    if (gTerminalFd >= 0) ::tcsetattr(fd_, TCSAFLUSH, &gSavedTerminal);
    gTerminalFd = -1;
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &old_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct sigaction old_[std::size(kRestoreSignals)]{};
};

}  // namespace

Result<void> readHiddenLine(int fd, Secret& out) {
  out.clear();
  out.reserve(1024);  // one buffer up front; growing past it zeroes the buffer left
  EchoOff echoOff(fd);
  if (auto r = echoOff.engage(); !r) return r;
  char c;
  for (;;) {
    // One byte at a time, so input after the newline stays unread.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "read password");
    }
    if (n == 0) {
      // End of input after some text ends the line; only with nothing read is it an error.
      if (out.empty()) return fail("read password: unexpected end of input");
      return {};
    }
    if (c == '\n') return {};
    out.push_back(c);
  }
}

}  // namespace pelmar
