#pragma once

#include <chrono>

namespace pelmar {

// Wall time (expiries, RFC 3339) and monotonic deadlines (socket waits, time-outs).
using WallTime = std::chrono::system_clock::time_point;
using Deadline = std::chrono::steady_clock::time_point;

// The one time seam. Production code takes a Clock& (defaulting to
// systemClock()) wherever it reads the time, pauses, or bounds a wait, so
// tests can run the 1 s polls and the 5 s, 15 s, 25 s and 100 s bounds
// without waiting for them.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual WallTime now() const = 0;
  // Pauses the caller.
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // The absolute deadline for a wait of d starting now. Every bounded wait
  // (poll before a read or write, the portal's overall time-out, a child's
  // time-out) asks for its deadline here; a test clock may hand back an
  // earlier one so that the bound expires at once.
  virtual Deadline deadlineAfter(std::chrono::milliseconds d) const = 0;
};

// The real clock: system_clock, nanosleep, steady_clock.
Clock& systemClock();

// Milliseconds left until the deadline, rounded up, never negative.
std::chrono::milliseconds timeLeft(Deadline deadline);

}  // namespace pelmar
