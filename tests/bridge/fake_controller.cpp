/*
 * Serves a Unix socket from a background thread while the test's own thread scripts the reply and
 * reads back what was received; one mutex guards the script and the request log between the two.
 * The serving loop polls the listener together with the read end of a pipe. Destruction closes the
 * write end, joins the thread and then unlinks the socket path, so no serving code runs once the
 * members go away.
 */
#include "fake_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "agent/protocol/messages.h"
#include "base/fd_io.h"

namespace pelmar::testing {

// Shifts instead of copying memory, so the host's byte order does not matter: 258 becomes the
// bytes 2, 1, 0, 0.
std::string lengthPrefix(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

std::string frame(const std::string& body) {
  return lengthPrefix(static_cast<std::uint32_t>(body.size())) + body;
}

FakeController::FakeController(std::string path) : path_(std::move(path)) {
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bound is strict so that at least one zero byte of sun_path remains after the copy and ends
  // the path.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stopRead_ = UniqueFd(fds[0]);
  stopWrite_ = UniqueFd(fds[1]);
  thread_ = std::thread([this] { serve(); });
}

FakeController::~FakeController() {
  stopWrite_.reset();  // wakes the thread, also from a held connection
  thread_.join();
  ::unlink(path_.c_str());
}

void FakeController::replyJson(const std::string& body) {
  replyRaw(frame(body));
}

void FakeController::replyRaw(std::string bytes) {
  std::lock_guard lock(mu_);
  reply_ = std::move(bytes);
  silent_ = false;
}

void FakeController::staySilent() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

std::vector<std::string> FakeController::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeController::serve() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The closed write end shows up as POLLHUP, which poll reports without being asked. Testing it
    // before accept lets a stop win over a waiting client.
    if (p[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    ++connections_;
    if (!answer(conn.get())) held_.push_back(std::move(conn));
  }
}

bool FakeController::answer(int fd) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto body = agentdetail::readFrame(fd, deadline, "bridge");
  std::string reply;
  bool silent;
  {
    std::lock_guard lock(mu_);
    // Logged before the reply goes out, so a client that has its answer can already find its
    // request here.
    requests_.push_back(body ? *body : "(unreadable: " + body.error().text() + ")");
    reply = reply_;
    silent = silent_;
  }
  if (silent) return false;
  (void)writeAll(fd, reply, deadline, "bridge");
  return true;
}

}  // namespace pelmar::testing
