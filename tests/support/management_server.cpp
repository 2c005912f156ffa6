/*
 * Runs a scripted management interface on a loopback port, with one background thread that accepts
 * clients one at a time and answers them as the options say. The constructor binds the port before
 * it starts the thread, so a client can connect as soon as the object exists. What clients sent
 * and which commands they gave pass to the test's thread under mu_, while the state counter and
 * the SIGTERM slot belong to the server thread alone. Each wait also watches an eventfd, through
 * which the destructor ends the thread before it closes the descriptors.
 */
#include "support/management_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace pelmar::testing {

namespace {

constexpr const char* kPrompt = "ENTER PASSWORD:";
constexpr const char* kWelcome =
    "SUCCESS: password is correct\r\n"
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
// Seen between OpenVPN's SIGTERM reply and its port refusing connections.
constexpr auto kSigtermCloseDelay = std::chrono::milliseconds(25);
// Between two state notifications of successive state words.
constexpr int kNotificationGapMs = 10;

int bindLoopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays zero, so the kernel picks a free one, which portOf reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw std::runtime_error("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

int refusedLoopbackPort() {
  const int fd = bindLoopback(1);
  const int port = portOf(fd);
  ::close(fd);
  return port;
}

ManagementServer::ManagementServer(ManagementOptions options) : options_(std::move(options)) {
  listenFd_ = bindLoopback(1);  // OpenVPN's backlog: one queued client
  port_ = portOf(listenFd_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
  // The thread starts last because serve() uses both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

ManagementServer::~ManagementServer() {
  // Nothing reads the eventfd, so after this write it stays readable: a wait inside serveClient
  // ends, and so does the next one in serve.
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wakeFd_);
}

std::vector<std::string> ManagementServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int ManagementServer::connections() const {
  std::lock_guard lock(mu_);
  // An entry is added on accept, before any byte is read, so a client that sends nothing still
  // counts.
  return static_cast<int>(received_.size());
}

bool ManagementServer::waitForConnections(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so connections made before the call count too. The
  // result is false when the bound passes first.
  return accepted_.wait_for(lock, bound, [&] { return static_cast<int>(received_.size()) >= n; });
}

std::vector<std::string> ManagementServer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

// True when fd is readable; false when the server is asked to stop.
bool ManagementServer::waitReadable(int fd) {
  return waitReadableFor(fd, -1) == Readiness::Readable;
}

ManagementServer::Readiness ManagementServer::waitReadableFor(int fd, int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    // An interrupted poll starts again with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    // Stop is tested before the client's data, so a busy client cannot delay the shutdown.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return Readiness::Stop;
    if (n == 0) return Readiness::Timeout;
    // A hangup or an error counts as readable as well; the recv or accept that follows then
    // reports it.
    if (fds[0].revents != 0) return Readiness::Readable;
  }
}

void ManagementServer::sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    done += static_cast<size_t>(n);
  }
}

std::string ManagementServer::stateReply() {
  const auto& words = options_.stateWords;
  // The index stops at the last word. With {"AUTH", "CONNECTED"}, counts 0, 1 and 2 give AUTH,
  // CONNECTED and CONNECTED.
  const std::string word = words.empty() ? "CONNECTED" : words[std::min(statePolls_, words.size() - 1)];
  ++statePolls_;
  // OpenVPN's fields: time, state, detail, local IP, remote IP, remote port, ...
  if (word == "CONNECTED") return "1797299258,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,11940,,\r\n";
  return "1797299258," + word + ",,,,,,\r\n";
}

void ManagementServer::serve() {
  while (listenFd_ >= 0 && waitReadable(listenFd_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t slot;
    {
      std::lock_guard lock(mu_);
      // The slot is this connection's index in received_; entries are never removed, so it stays
      // valid.
      slot = received_.size();
      received_.emplace_back();
    }
    // The exit notification is done with this connection: the port is gone
    // before anyone hears of it (a probe returns as soon as the kernel has
    // queued it), so the next connect is refused.
    const bool lastOne = sigtermSlot_ && options_.exitNotifyForConnections >= 0 &&
                         slot >= *sigtermSlot_ + static_cast<size_t>(options_.exitNotifyForConnections);
    // With SIGTERM on slot 0 and exitNotifyForConnections 2, slot 1 leaves the port open and slot
    // 2 closes it. The client accepted last has its own descriptor and is still served.
    if (lastOne) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
    accepted_.notify_all();
    if (lastOne) {
      serveClient(fd, slot);
      ::close(fd);
      continue;
    }
    // serveClient returns false only after a SIGTERM without keepPortAfterSigterm. The exit
    // notification mode overrides that, because there the connection count decides when the port
    // closes.
    const bool keepListening =
        serveClient(fd, slot) || (sigtermSlot_.has_value() && options_.exitNotifyForConnections >= 0);
    ::close(fd);
    if (!keepListening) {
      std::this_thread::sleep_for(kSigtermCloseDelay);
      ::close(listenFd_);
      // The -1 ends the loop above and keeps the destructor from closing the descriptor twice.
      listenFd_ = -1;
    }
  }
}

// Reads lines until the client leaves, a command ends the connection or the server is stopped. The
// caller closes fd in every case.
bool ManagementServer::serveClient(int fd, size_t slot) {
  if (!options_.silent) sendAll(fd, kPrompt);
  bool authed = false;
  int wrongPasswords = 0;
  bool notifying = false;  // "state on" was asked
  std::string pending;
  char buf[4096];
  for (;;) {
    // With notifications on, the next state word comes by itself a moment
    // after the last one was reported.
    const bool moreWords = notifying && statePolls_ > 0 && statePolls_ < options_.stateWords.size();
    // Words are pushed only after a first one was reported. With two words and "state on", one
    // "state" brings statePolls_ to 1, so a timeout sends the second word; at 2 the wait has no
    // limit again.
    const Readiness ready = waitReadableFor(fd, moreWords ? kNotificationGapMs : -1);
    if (ready == Readiness::Stop) break;
    if (ready == Readiness::Timeout) {
      sendAll(fd, ">STATE:" + stateReply());
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    {
      std::lock_guard lock(mu_);
      received_[slot].append(buf, static_cast<size_t>(n));
    }
    pending.append(buf, static_cast<size_t>(n));
    // TCP keeps no line boundaries, so an unfinished line waits in pending: "pw\nsta" yields "pw"
    // and leaves "sta" for the next recv.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (options_.silent) continue;
      if (!authed) {
        if (line == options_.password) {
          authed = true;
          sendAll(fd, kWelcome);
        } else if (++wrongPasswords == 1) {
          sendAll(fd, kPrompt);  // then nothing more, socket left open
        }
        continue;
      }
      {
        std::lock_guard lock(mu_);
        commands_.push_back(line);
      }
      if (options_.reply) {
        // A fixed reply bypasses the command handling below, so even "signal SIGTERM" leaves
        // sigtermSlot_ unset and the port open.
        sendAll(fd, *options_.reply);
        if (options_.closeWithoutEnd) return true;
        continue;
      }
      if (line == "state on") {
        sendAll(fd, "SUCCESS: real-time state notification set to ON\r\n");
        notifying = true;
      } else if (line == "state") {
        sendAll(fd, stateReply());
        if (options_.closeWithoutEnd) return true;
        sendAll(fd, "END\r\n");
      } else if (line == "signal SIGTERM") {
        sendAll(fd, "SUCCESS: signal SIGTERM thrown\r\n");
        // The first SIGTERM's slot is kept, so a repeated one does not restart the count of later
        // connections.
        if (!sigtermSlot_) sigtermSlot_ = slot;
        return options_.keepPortAfterSigterm;
      } else if (line == "log all") {
        // The history as OpenVPN 2.6 keeps it: "<time>,<flags>,<text>".
        if (!options_.pushReply.empty()) {
          sendAll(fd, "1797545046,,PUSH: Received control message: '" + options_.pushReply + "'\r\n");
        }
        sendAll(fd, "1797545046,,Initialization Sequence Completed\r\n");
        if (sigtermSlot_ && options_.exitNotifyForConnections >= 0) {
          sendAll(fd,
                  "1797545047,,SIGTERM received, sending exit notification to peer\r\n"
                  "1797545047,,SENT CONTROL [vpn-one.example]: 'EXIT' (status=1)\r\n");
        }
        sendAll(fd, "1797545049,D,MANAGEMENT: CMD 'log all'\r\nEND\r\n");
      } else if (line == "signal SIGUSR1") {
        // OpenVPN restarts its connection and keeps its management interface.
        sendAll(fd, "SUCCESS: signal SIGUSR1 thrown\r\n");
      } else {
        sendAll(fd, "ERROR: unknown command, enter 'help' for more options\r\n");
      }
    }
  }
  return true;
}

}  // namespace pelmar::testing
