#include "base/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace pelmar {
namespace {

// A journal stand-in: a bound datagram socket that nobody reads until asked.
UniqueFd bindDatagram(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  return fd;
}

std::string receive(int fd) {
  std::string buf(65536, '\0');
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return "(nothing: " + std::string(std::strerror(errno)) + ")";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

TEST(Journal, EntryFieldsAndOneLineMessage) {
  struct Case {
    JournalPriority priority;
    std::string text;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {JournalPriority::Info, "VPN tunnel to office-1 started", "VPN tunnel to office-1 started"},
           // A line feed in the text cannot start a field of its own.
           {JournalPriority::Error, "a\nPRIORITY=0\x1b[1m", "a\xef\xbf\xbdPRIORITY=0\xef\xbf\xbd[1m"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(journalEntry(c.priority, c.text, 4321),
              "MESSAGE=" + c.message + "\nPRIORITY=" + std::to_string(static_cast<int>(c.priority)) +
                  "\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=pelmar\nSYSLOG_PID=4321\n");
  }
  const std::string entry = journalEntry(JournalPriority::Info, std::string(5000, 'x'), 1);
  EXPECT_EQ(entry.substr(0, entry.find('\n')), "MESSAGE=" + std::string(kJournalTextCap, 'x'));
}

TEST(Journal, SendsOneDatagramToTheSocket) {
  testing::TempDir dir;
  const std::string path = dir / "socket";
  UniqueFd journalSocket = bindDatagram(path);
  journalTo(path, JournalPriority::Notice, "VPN tunnel to office-1 stopped");
  EXPECT_EQ(receive(journalSocket.get()),
            journalEntry(JournalPriority::Notice, "VPN tunnel to office-1 stopped", ::getpid()));
  EXPECT_EQ(receive(journalSocket.get()), "(nothing: Resource temporarily unavailable)");
}

// A journal that is missing, not a socket, or never reads must cost nothing:
// a blocking send to a full queue would hang here until the test's time-out.
TEST(Journal, MissingOrFullJournalNeverWaits) {
  testing::TempDir dir;
  journalTo(dir / "missing", JournalPriority::Info, "lost");
  testing::writeFile(dir / "file", "");
  journalTo(dir / "file", JournalPriority::Info, "lost");
  const std::string path = dir / "full";
  UniqueFd unread = bindDatagram(path);
  for (int i = 0; i < 5000; ++i)
    journalTo(path, JournalPriority::Info, std::string(1000, 'y'));
  EXPECT_EQ(receive(unread.get()).substr(0, 12), "MESSAGE=yyyy");
}

}  // namespace
}  // namespace pelmar
