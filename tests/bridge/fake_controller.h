#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace pelmar::testing {

// A controller stand-in on a real Unix socket. Each connection has its
// framed request read and then gets the scripted bytes, sent as they are
// (so a test can send garbage or a bad length), and is closed; or, when
// told to stay silent, is held open without an answer until the fake stops.
// Connections are served one after another.
class FakeController {
 public:
  explicit FakeController(std::string path);
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // Sends this reply body, framed, to every later connection.
  void replyJson(const std::string& body);
  // Sends these bytes unchanged.
  void replyRaw(std::string bytes);
  // Reads the request and holds the connection open without an answer.
  void staySilent();

  // The request bodies received so far, in order.
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

  const std::string& path() const { return path_; }

 private:
  void serve();
  // False when the connection is to be held open without an answer.
  bool answer(int fd);

  std::string path_;
  UniqueFd listener_;
  UniqueFd stopRead_, stopWrite_;
  mutable std::mutex mu_;
  std::string reply_;
  bool silent_ = false;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
  std::vector<UniqueFd> held_;  // silent connections, closed when the fake stops
  std::thread thread_;
};

// A framed message: the 4-byte little-endian length, then the body.
std::string frame(const std::string& body);
// A length prefix alone.
std::string lengthPrefix(std::uint32_t n);

}  // namespace pelmar::testing
