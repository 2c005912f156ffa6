/*
 * Checks how Env derives the home and configuration directories from the settings given to its
 * constructor. Each test builds its Env from a fake clock, the system process runner and the
 * settings, so a case needs no change to the process environment. Results are either a path or an
 * error, and both are compared word for word.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_clock.h"

namespace pelmar {
namespace {

// Keeps an unset variable (nullptr) apart from one set to the empty string, as the cases below
// need both.
std::optional<std::string> setting(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(EnvConfigDir, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
    const char* error;
  };
  testing::FakeClock clock;
  // An empty $XDG_CONFIG_HOME falls back to $HOME just as an unset one does, but a relative one is
  // an error even though $HOME is usable.
  for (const Case& c : std::initializer_list<Case>{
           {"/x/cfg", "/home/u", "/x/cfg/pelmar", nullptr},
           {"", "/home/u", "/home/u/.config/pelmar", nullptr},
           {nullptr, "/home/u", "/home/u/.config/pelmar", nullptr},
           {"relative/cfg", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
           {nullptr, nullptr, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
           {"", "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
       }) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    const Env env(clock, systemProcessRunner(), EnvSettings{.home = setting(c.home), .xdgConfigHome = setting(c.xdg)});
    const auto& dir = env.configDir();
    if (c.want) {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, c.want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text(), c.error);
    }
  }
}

TEST(EnvHomeDir, IsHomeWhenSetAndNonEmpty) {
  testing::FakeClock clock;
  // The cast is needed because a bare nullptr and "" give the braced list no common element type
  // to deduce.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    const Env env(clock, systemProcessRunner(), EnvSettings{.home = setting(home)});
    auto dir = env.homeDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "$HOME is not defined");
  }
  const Env env(clock, systemProcessRunner(), EnvSettings{.home = "/home/u"});
  ASSERT_TRUE(env.homeDir());
  EXPECT_EQ(*env.homeDir(), "/home/u");
}

TEST(EnvSeams, HandsOutTheClockAndRunnerItWasBuiltWith) {
  testing::FakeClock clock;
  const Env env(clock, systemProcessRunner(), {});
  // Addresses are compared, so an Env that handed out a copy would fail here.
  EXPECT_EQ(&env.clock(), &clock);
  EXPECT_EQ(&env.runner(), &systemProcessRunner());
}

}  // namespace
}  // namespace pelmar
