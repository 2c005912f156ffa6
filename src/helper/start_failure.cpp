/*
 * Picks the lines that explain a failed start from the end of a session's OpenVPN log and prints
 * them. reportOpenVPNFailure reads the tail and hands whole lines to openVPNFailureReasons, which
 * filters, shortens and deduplicates them. The filter works on the raw text; printable() is
 * applied afterwards, just before a reason is written and returned.
 */
#include "helper/start_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/fd_io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "helper/session_files.h"

namespace pelmar {

namespace {

// What OpenVPN writes when a start fails, and why.
constexpr std::array<std::string_view, 10> kReasons{
    "AUTH_FAILED",                  // the server refused the sign-in
    "TLS Error",                    // handshake failed or timed out
    "TLS_ERROR",                    //
    "VERIFY ERROR",                 // the server's certificate
    "certificate verify failed",    //
    "Connection refused",           // nothing listens at the remote
    "Cannot resolve host address",  // the remote's name
    "Network is unreachable",       //
    "No route to host",             //
    "Exiting due to fatal error",   //
};

// Never copied, whatever else the line says.
constexpr std::array<std::string_view, 5> kNeverCopied{"password", "Password", "auth-token", "PUSH", "GRANT1"};

bool contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "2026-12-15 10:43:36 " at the start of the line, as --log writes it.
std::string_view withoutTimeStamp(std::string_view line) {
  // A "d" stands for any digit, the other characters for themselves, 20 in all. Only the shape is
  // tested, not whether the date exists, and a line that differs anywhere is returned whole.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < kShape.size()) return line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(line[i]) : line[i] != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

}  // namespace

std::vector<std::string> openVPNFailureReasons(std::string_view log) {
  std::vector<std::string> reasons;
  size_t start = 0;
  if (log.size() > kStartFailureLogTail) {
    // Only whole lines of the tail.
    start = log.find('\n', log.size() - kStartFailureLogTail);
    // Without a newline in the tail there is no whole line to look at, and the result is empty.
    start = start == std::string_view::npos ? log.size() : start + 1;
  }
  // Reads from the oldest line on and stops at the fifth distinct reason, so later ones are left
  // out.
  while (start < log.size() && reasons.size() < kStartFailureLines) {
    const size_t nl = log.find('\n', start);
    std::string_view line = log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? log.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool reason = std::any_of(kReasons.begin(), kReasons.end(), [&](auto p) { return contains(line, p); });
    const bool secret =
        std::any_of(kNeverCopied.begin(), kNeverCopied.end(), [&](auto p) { return contains(line, p); });
    // A forbidden word outweighs a reason. Both tests see the full line, so a "password" beyond
    // the cut at 240 bytes still excludes it.
    if (!reason || secret) continue;
    std::string text(withoutTimeStamp(line).substr(0, kStartFailureLineCap));
    // Compared without time stamp and after the cut, so a message that OpenVPN repeats every few
    // seconds takes up one place, not five.
    if (std::find(reasons.begin(), reasons.end(), text) == reasons.end()) reasons.push_back(std::move(text));
  }
  return reasons;
}

std::vector<std::string> reportOpenVPNFailure(const std::string& sessionDir, std::ostream& err) {
  const std::string path = sessionDir + "/" + kOpenVPNLogFile;
  // O_NONBLOCK lets the open return even if the name is a FIFO, which the file type check then
  // turns away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A log of 70000 bytes is read from offset 4464, the last 65536 bytes; a shorter one from its
  // start.
  const off_t from =
      st.st_size > static_cast<off_t>(kStartFailureLogTail) ? st.st_size - static_cast<off_t>(kStartFailureLogTail) : 0;
  if (::lseek(fd.get(), from, SEEK_SET) != from) return {};
  const auto log = readUpTo(fd.get(), kStartFailureLogTail, path);
  if (!log) return {};
  // A tail that starts inside a line: drop that piece.
  std::string_view text(*log);
  // The offset may also fall exactly on the start of a line; that line is dropped as well, since
  // the bytes before it are not read.
  if (from > 0) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string> written;
  for (const std::string& reason : openVPNFailureReasons(text)) {
    written.push_back(printable(reason));
    err << "openvpn: " << written.back() << '\n';
  }
  // Pushes the reasons out now, ahead of whatever the caller does next.
  err.flush();
  return written;
}

}  // namespace pelmar
