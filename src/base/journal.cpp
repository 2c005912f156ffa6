#include "base/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace pelmar {

namespace {

// LOG_DAEMON.
constexpr int kFacilityDaemon = 3;

}  // namespace

std::string journalEntry(JournalPriority priority, std::string_view text, pid_t pid) {
  std::string message = printable(text.substr(0, kJournalTextCap));
  // printable() may end on the first bytes of a cut UTF-8 sequence: it
  // replaced them, so the entry is still one well-formed line.
  std::string entry;
  entry.reserve(message.size() + 96);
  entry += "MESSAGE=" + message + "\n";
  entry += "PRIORITY=" + std::to_string(static_cast<int>(priority)) + "\n";
  entry += "SYSLOG_FACILITY=" + std::to_string(kFacilityDaemon) + "\n";
  entry += "SYSLOG_IDENTIFIER=" + std::string(kJournalIdentifier) + "\n";
  entry += "SYSLOG_PID=" + std::to_string(pid) + "\n";
  return entry;
}

void journalTo(const std::string& socketPath, JournalPriority priority, std::string_view text) {
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof(addr.sun_path)) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  const std::string entry = journalEntry(priority, text, ::getpid());
  // A full journal queue is EAGAIN: the entry is lost rather than waited for.
  (void)::sendto(fd.get(), entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 sizeof(addr));
}

void journal(JournalPriority priority, std::string_view text) {
  journalTo(kJournalSocket, priority, text);
}

}  // namespace pelmar
