#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace pelmar::testing {

// The test clock: now() is settable and moves on by every sleep(); sleep()
// records the pause and returns at once; deadlineAfter(d) records d and hands
// back a short real deadline, so a bound of seconds expires in milliseconds
// while poll and the portal's transfer still run against the real peer. With
// Deadlines::Passed every deadline it hands out has already passed instead,
// so a bounded wait ends at once.
class FakeClock final : public Clock {
 public:
  // Short for a bound of seconds, yet long enough for a live in-process peer
  // in a sanitizer build on a busy machine (the development portal's
  // enrolment, a new key and certificate, took over 300 ms there).
  static constexpr auto kShortWait = std::chrono::milliseconds(2000);
  enum class Deadlines { Short, Passed };

  explicit FakeClock(WallTime start = std::chrono::system_clock::now(), Deadlines deadlines = Deadlines::Short)
      : now_(start), deadlineMode_(deadlines) {}
  explicit FakeClock(Deadlines deadlines) : FakeClock(std::chrono::system_clock::now(), deadlines) {}

  WallTime now() const override;
  void sleep(std::chrono::milliseconds d) override;
  Deadline deadlineAfter(std::chrono::milliseconds d) const override;

  void set(WallTime t);
  // Runs inside every sleep(), after it was recorded (to let a fake peer
  // catch up, as the real pause would).
  void onSleep(std::function<void()> hook);

  std::vector<std::chrono::milliseconds> sleeps() const;
  void clearSleeps();
  std::vector<std::chrono::milliseconds> deadlines() const;

 private:
  mutable std::mutex mu_;
  WallTime now_;
  Deadlines deadlineMode_;
  std::function<void()> hook_;
  std::vector<std::chrono::milliseconds> sleeps_;
  mutable std::vector<std::chrono::milliseconds> deadlines_;
};

}  // namespace pelmar::testing
