/*
 * Serves the remembered answer while its fingerprint, age and stale mark allow, and otherwise
 * probes under the same lock, so concurrent callers wait and share one result.
 */
#include "agent/helper_access_cache.h"

namespace pelmar {

HelperAccess HelperAccessCache::get() {
  std::lock_guard lock(mu_);
  const WallTime now = clock_.now();
  // Taken before the probe, so a change made while it runs mismatches on the next call and is
  // asked about again.
  std::string fingerprint = fingerprint_();
  if (known_ && !stale_ && fingerprint == knownFor_ && now - knownAt_ < kHelperAccessRefresh) return *known_;
  // Asked a moment ago without an answer, and nothing changed since.
  if (unansweredAt_ && now - *unansweredAt_ < kHelperAccessRetry && fingerprint == unansweredFor_)
    return known_.value_or(HelperAccess::kUnknown);
  const HelperAccess answer = probe_();
  if (answer == HelperAccess::kUnknown) {
    unansweredAt_ = now;
    unansweredFor_ = std::move(fingerprint);
    return known_.value_or(HelperAccess::kUnknown);
  }
  unansweredAt_.reset();
  known_ = answer;
  knownFor_ = std::move(fingerprint);
  knownAt_ = now;
  stale_ = false;
  return answer;
}

void HelperAccessCache::forget() {
  std::lock_guard lock(mu_);
  // known_ is kept, since get() still returns it when the next probe goes unanswered.
  stale_ = true;
}

}  // namespace pelmar
