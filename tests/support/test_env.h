#pragma once

#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/process.h"

namespace pelmar::testing {

// The Env of a test: its clock and runner, and the settings it names (all
// others unset), instead of the process's own environment. With a config
// home, the config directory is <configHome>/pelmar.
inline Env testEnv(Clock& clock, EnvSettings settings = {}, ProcessRunner& runner = systemProcessRunner()) {
  return Env(clock, runner, std::move(settings));
}

// The common case: the user config directory is configHome.
inline Env testEnv(Clock& clock, const std::string& configHome, ProcessRunner& runner = systemProcessRunner()) {
  return testEnv(clock, EnvSettings{.xdgConfigHome = configHome}, runner);
}

}  // namespace pelmar::testing
