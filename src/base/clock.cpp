/*
 * Backs the Clock interface with the standard clocks, and turns a monotonic deadline back into the
 * milliseconds a wait may still take.
 */
#include "base/clock.h"

#include <thread>

namespace pelmar {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  Deadline deadlineAfter(std::chrono::milliseconds d) const override { return std::chrono::steady_clock::now() + d; }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

std::chrono::milliseconds timeLeft(Deadline deadline) {
  // Rounding up keeps a last fraction from ending a wait early: 0.3 ms left gives 1, not 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace pelmar
