#include "helper/abort_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace pelmar {
namespace {

// Installs the helper's dispositions for one test and puts the test
// process's back afterwards.
class HelperSignals : public ::testing::Test {
 protected:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
  void SetUp() override {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
    resetHelperInterruption();
    installHelperSignalHandling();
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &saved_[i], nullptr);
    resetHelperInterruption();
  }
  struct sigaction saved_[std::size(kSignals)]{};
};

TEST_F(HelperSignals, StopSignalsAreRecordedAndTheFirstIsNamed) {
  EXPECT_TRUE(checkHelperNotInterrupted());
  for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"},
                                  std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(name);
    resetHelperInterruption();
    ASSERT_EQ(::raise(sig), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);  // a later one changes nothing
    auto r = checkHelperNotInterrupted();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("VPN start interrupted by ") + name);
  }
}

// A stop from the terminal must not freeze the holder of the machine-wide
// lock: were these signals not ignored, the raise would stop this process
// and the test would never end.
TEST_F(HelperSignals, TerminalStopSignalsAreIgnored) {
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    ASSERT_EQ(::raise(sig), 0);
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  EXPECT_TRUE(checkHelperNotInterrupted());
}

TEST_F(HelperSignals, TheReplyIsWrittenWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(writeHelperReply(fds[1], "{\"port\":40000}\n", systemClock()));
  char buf[64] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 15);
  EXPECT_EQ(std::string(buf), "{\"port\":40000}\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The caller is gone: an error, not a signal that ends the helper before it
// can stop its OpenVPN.
TEST_F(HelperSignals, AReaderThatIsGoneIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto r = writeHelperReply(fds[1], "{}\n", systemClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write reply: Broken pipe");
  ::close(fds[1]);
}

// A caller that never reads (its pipe is full) cannot hold the helper, and
// with it the machine-wide lock, beyond the reply's deadline.
// This process's children, from every thread's list.
std::set<pid_t> children() {
  std::set<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;)
      pids.insert(pid);
  }
  return pids;
}

// The helper leaves the writer it killed for its own exit to reap (it may
// sleep on a locked pipe until the reader lets go); a test process lives on,
// and a later test must not find it among this process's children. Only the
// children that appeared since `before` are waited for: the writer, which
// dies once its pipe is closed or released.
void reapKilledWriter(const std::set<pid_t>& before) {
  for (const pid_t pid : children()) {
    if (before.contains(pid)) continue;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

TEST_F(HelperSignals, AReaderThatNeverReadsTimesOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::set<pid_t> before = children();
  auto r = writeHelperReply(fds[1], "{}\n", systemClock());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write reply: Connection timed out");
  // Returned, and not before the deadline.
  EXPECT_GE(took, kHelperReplyDeadline);
  ::close(fds[0]);
  ::close(fds[1]);
  reapKilledWriter(before);
}

// A reader can make a pipe write sleep where no signal reaches it: splice()
// from an idle socket into the pipe holds the pipe's lock while it waits.
// The helper still returns at the deadline (the write is a child's), and the
// reply arrives once the reader lets go.
TEST_F(HelperSignals, AReaderThatHoldsThePipeLockedTimesOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  std::atomic<pid_t> tid{0};
  std::thread holder([&] {
    tid = ::gettid();
    (void)::splice(sockets[1], nullptr, fds[1], nullptr, 4096, 0);
  });
  while (tid == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asleep in the splice, with the pipe locked.
  for (;;) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.substr(text.rfind(')') + 2, 1) == "S") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::set<pid_t> before = children();
  auto writing = std::async(std::launch::async, [&] { return writeHelperReply(fds[1], "{}\n", systemClock()); });
  const bool returned = writing.wait_for(kHelperReplyDeadline + std::chrono::seconds(10)) == std::future_status::ready;
  ASSERT_EQ(::write(sockets[0], "x", 1), 1);  // lets the splice, and an old-style write, go on
  holder.join();
  ASSERT_TRUE(returned) << "the write still sleeps in the locked pipe";
  auto r = writing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write reply: Connection timed out");
  for (int fd : {fds[0], fds[1], sockets[0], sockets[1]})
    ::close(fd);
  reapKilledWriter(before);
}

}  // namespace
}  // namespace pelmar
