#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelmar::testing {

// How the fake OpenVPN management interface behaves. The defaults answer like
// a connected OpenVPN 2.6.
struct ManagementOptions {
  std::string password = std::string(43, 'p');
  // State words reported by successive "state" commands; the last repeats.
  // After "state on", the words after the one last reported come by
  // themselves as ">STATE:" notifications, 10 ms apart.
  std::vector<std::string> stateWords{"CONNECTED"};
  // Accepts and reads but never writes a byte, like a stuck peer.
  bool silent = false;
  // Answers a command with its first reply line (or the whole `reply`), then
  // closes without "END".
  bool closeWithoutEnd = false;
  // When set, every command is answered with these bytes verbatim (lines need
  // their own "\r\n"), in place of OpenVPN's reply.
  std::optional<std::string> reply;
  // After "signal SIGTERM", keep accepting connections (an OpenVPN that hangs).
  bool keepPortAfterSigterm = false;
  // After "signal SIGTERM", an OpenVPN sending the exit notification its
  // server asked for: its state stays as it was, "log all" shows the
  // notification, and it stops listening once this many more connections
  // (probes and exchanges) have come. -1: not so.
  int exitNotifyForConnections = -1;
  // The server's PUSH_REPLY as "log all" shows it (OpenVPN logs it when the
  // tunnel comes up); none when empty.
  std::string pushReply;
};

// A loopback TCP server that speaks OpenVPN 2.6's management protocol as
// observed on Debian's 2.6.14: "\r\n" line ends; the prompt "ENTER PASSWORD:"
// without a newline, so it prefixes the next line; a wrong password gets the
// prompt once more and then silence with the socket open; one client at a
// time (backlog 1, a second client waits until the first closes); after
// "signal SIGTERM" the reply, a close, and the port refuses ~25 ms later;
// after "signal SIGUSR1" the reply, and the connection stays.
class ManagementServer {
 public:
  explicit ManagementServer(ManagementOptions options = {});
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  int port() const { return port_; }
  const std::string& password() const { return options_.password; }
  // The bytes each accepted client sent, one entry per connection, in order.
  std::vector<std::string> received() const;
  // Connections accepted so far (stop probes included).
  int connections() const;
  // Waits (at most the bound) until n connections have been accepted.
  bool waitForConnections(int n, std::chrono::milliseconds bound = std::chrono::seconds(2)) const;
  // The commands that reached the interface after a correct password.
  std::vector<std::string> commands() const;

 private:
  void serve();
  // Serves one client; returns false when the server must stop listening.
  bool serveClient(int fd, size_t slot);
  bool waitReadable(int fd);
  enum class Readiness { Readable, Timeout, Stop };
  Readiness waitReadableFor(int fd, int timeoutMs);
  void sendAll(int fd, const std::string& data);
  std::string stateReply();

  ManagementOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the server thread
  int port_ = 0;
  size_t statePolls_ = 0;
  std::optional<size_t> sigtermSlot_;  // the connection that got "signal SIGTERM"

  mutable std::mutex mu_;
  mutable std::condition_variable accepted_;
  std::vector<std::string> received_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound and released at once).
int refusedLoopbackPort();

}  // namespace pelmar::testing
