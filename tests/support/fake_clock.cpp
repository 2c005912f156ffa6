/*
 * One mutex guards the time, the hook and both records, so a test can inspect or set them while
 * another thread sleeps.
 */
#include "support/fake_clock.h"

namespace pelmar::testing {

WallTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::sleep(std::chrono::milliseconds d) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    hook = hook_;
  }
  // The copied hook runs with mu_ released: one that calls now() or set() would otherwise lock the
  // mutex twice.
  if (hook) hook();
}

Deadline FakeClock::deadlineAfter(std::chrono::milliseconds d) const {
  std::lock_guard lock(mu_);
  deadlines_.push_back(d);
  if (deadlineMode_ == Deadlines::Passed) return std::chrono::steady_clock::now();
  // A bound of 500 ms stays as it is; two minutes shrink to kShortWait.
  return std::chrono::steady_clock::now() + std::min(d, std::chrono::milliseconds(kShortWait));
}

void FakeClock::set(WallTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::onSleep(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::clearSleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

std::vector<std::chrono::milliseconds> FakeClock::deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_;
}

}  // namespace pelmar::testing
