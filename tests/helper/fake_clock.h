#pragma once

#include <chrono>
#include <vector>

#include "base/clock.h"

namespace pelmar::testing {

// A clock that stands still until slept on; every deadline it hands out has
// already passed, so a bounded wait ends at once.
class FakeClock final : public Clock {
 public:
  WallTime now() const override { return now_; }
  void sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  Deadline deadlineAfter(std::chrono::milliseconds) const override { return std::chrono::steady_clock::now(); }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  WallTime now_ = WallTime(std::chrono::hours(1000000));
};

}  // namespace pelmar::testing
