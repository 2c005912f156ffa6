// When the controller asks sudo again whether this user may start the helper:
// only when the answer can have changed, and never in a way that turns a
// probe without an answer into a "no".
#include "agent/helper_access_cache.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace pelmar::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class Access : public ::testing::Test {
 protected:
  // Each probe takes the next answer (the last one repeats) and is counted.
  HelperAccessCache cache{clock,
                          [this] {
                            ++probes;
                            const HelperAccess a = answers.front();
                            if (answers.size() > 1) answers.pop_front();
                            return a;
                          },
                          [this] { return fingerprint; }};
  FakeClock clock;
  std::deque<HelperAccess> answers{HelperAccess::kAllowed};
  std::string fingerprint = "rules v1";
  int probes = 0;
};

TEST_F(Access, IsLearnedOnceAndAskedAgainOnlyWhenItCanHaveChanged) {
  // Once a second for two minutes, as the desktop window asks for the status.
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(cache.get(), HelperAccess::kAllowed);
    clock.set(clock.now() + seconds(1));
  }
  EXPECT_EQ(probes, 1);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the sudo rules, groups, sudo or the program changed", [this] { fingerprint += "+"; }},
           {"a launch failed", [this] { cache.forget(); }},
           {"a quarter of an hour passed (a directory-backed group database)",
            [this] { clock.set(clock.now() + minutes(15)); }},
       }) {
    SCOPED_TRACE(c.name);
    const int before = probes;
    answers = {HelperAccess::kRefused};
    c.change();
    EXPECT_EQ(cache.get(), HelperAccess::kRefused);
    EXPECT_EQ(cache.get(), HelperAccess::kRefused);
    EXPECT_EQ(probes, before + 1);
    answers = {HelperAccess::kAllowed};
    cache.forget();
    EXPECT_EQ(cache.get(), HelperAccess::kAllowed);
  }
}

// A probe that does not answer in time (sudo -l slower than its bound) is no
// "no": the last yes or no stands, and it is asked again 30 s later at the
// earliest, not at every request.
TEST_F(Access, AProbeWithoutAnAnswerIsAskedAgainLaterAndChangesNothing) {
  struct Case {
    const char* name;
    std::deque<HelperAccess> answers;  // the first answer learned, then none
    HelperAccess meanwhile;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"never answered", {HelperAccess::kUnknown}, HelperAccess::kUnknown},
           {"allowed before", {HelperAccess::kAllowed, HelperAccess::kUnknown}, HelperAccess::kAllowed},
           {"refused before", {HelperAccess::kRefused, HelperAccess::kUnknown}, HelperAccess::kRefused},
       }) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    std::deque<HelperAccess> script = c.answers;
    std::vector<WallTime> probedAt;
    HelperAccessCache access(
        fake,
        [&] {
          probedAt.push_back(fake.now());
          const HelperAccess a = script.front();
          if (script.size() > 1) script.pop_front();
          return a;
        },
        [] { return std::string("rules"); });
    const WallTime start = fake.now();
    if (c.answers.size() > 1) {
      (void)access.get();
      access.forget();  // a failed launch: asked again, and this time sudo is slow
    }
    for (int i = 0; i <= 60; ++i) {
      EXPECT_EQ(access.get(), c.meanwhile) << "second " << i;
      fake.set(fake.now() + seconds(1));
    }
    // Learned (when it was) at once, then unanswered at once, at 30 s and at 60 s.
    std::vector<WallTime> want;
    if (c.answers.size() > 1) want.push_back(start);
    for (int s : {0, 30, 60})
      want.push_back(start + seconds(s));
    EXPECT_EQ(probedAt, want);
    // sudo answers again: its answer counts.
    script = {HelperAccess::kAllowed};
    fake.set(fake.now() + seconds(30));
    EXPECT_EQ(access.get(), HelperAccess::kAllowed);
  }
}

}  // namespace
}  // namespace pelmar::testing
