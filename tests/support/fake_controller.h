#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace pelmar::testing {

// A controller on a Unix socket at path that answers every framed request
// with one fixed reply and records the requests it read.
class FakeController {
 public:
  FakeController(const std::string& path, std::string reply);
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;
  std::vector<std::string> requests();

 private:
  void serve();

  std::string reply_;
  std::string path_;
  UniqueFd fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace pelmar::testing
