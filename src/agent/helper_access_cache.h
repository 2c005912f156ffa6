#pragma once

// The controller's answer to "may this user start the tunnel unattended?",
// learned once and asked again only when it can have changed: the sudo
// rules, the group database, sudo or the installed program changed (their
// fingerprint), a launch failed, or kHelperAccessRefresh passed (a group
// database served by a directory changes without a file changing). A probe
// that does not answer in time is asked again no sooner than
// kHelperAccessRetry later; until then the last answer that said yes or no
// stands, and kUnknown when there was none.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "ops/helper_launch.h"

namespace pelmar {

inline constexpr auto kHelperAccessRefresh = std::chrono::minutes(15);
inline constexpr auto kHelperAccessRetry = std::chrono::seconds(30);

class HelperAccessCache {
 public:
  using Probe = std::function<HelperAccess()>;
  using Fingerprint = std::function<std::string()>;
  HelperAccessCache(Clock& clock, Probe probe, Fingerprint fingerprint)
      : clock_(clock), probe_(std::move(probe)), fingerprint_(std::move(fingerprint)) {}

  // The answer, probing only when it may have changed. Safe from any task.
  HelperAccess get();
  // A launch failed: the next get() probes.
  void forget();

 private:
  Clock& clock_;
  Probe probe_;
  Fingerprint fingerprint_;
  std::mutex mu_;
  std::optional<HelperAccess> known_;  // the last yes or no
  std::string knownFor_;               // the fingerprint it was learned under
  WallTime knownAt_{};
  std::optional<WallTime> unansweredAt_;  // the last probe that did not answer
  std::string unansweredFor_;             // the fingerprint it was asked under
  bool stale_ = false;                    // a launch failed since known_ was learned
};

}  // namespace pelmar
