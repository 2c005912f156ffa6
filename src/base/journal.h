#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace pelmar {

// Entries for the system journal, under the identifier "pelmar", so that
// "journalctl -t pelmar" shows them. Best effort: a journal that is missing,
// refuses or is full loses the entry; nothing waits and nothing fails.

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
inline constexpr std::string_view kJournalIdentifier = "pelmar";
// One entry carries at most this many bytes of text.
inline constexpr size_t kJournalTextCap = 2048;

// syslog(3) priorities.
enum class JournalPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// The datagram of the journal's native protocol for one entry: MESSAGE (text
// through printable(), so one line with no control character, cut to
// kJournalTextCap bytes), PRIORITY, SYSLOG_FACILITY (daemon), SYSLOG_IDENTIFIER
// and SYSLOG_PID.
std::string journalEntry(JournalPriority priority, std::string_view text, pid_t pid);

// Sends one entry to the datagram socket at socketPath without waiting: a
// non-blocking socket, one send, errors ignored.
void journalTo(const std::string& socketPath, JournalPriority priority, std::string_view text);

// journalTo(kJournalSocket, ...).
void journal(JournalPriority priority, std::string_view text);

}  // namespace pelmar
