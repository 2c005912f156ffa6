/*
 * Captures the environment variables the program uses and derives its configuration directory from
 * them. The Env constructor resolves that directory once and stores the outcome, error included,
 * so a bad setting does not stop an Env from being built and is met by whoever asks for the
 * directory.
 */
#include "base/env.h"

#include <cstdlib>
#include <utility>

namespace pelmar {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool setAndNonEmpty(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

Result<std::string> resolveConfigDir(const EnvSettings& s) {
  std::string base;
  if (setAndNonEmpty(s.xdgConfigHome)) {
    // A relative value is an error, not a reason to fall back to $HOME.
    if ((*s.xdgConfigHome)[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    base = *s.xdgConfigHome;
  } else {
    if (!setAndNonEmpty(s.home)) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = *s.home + "/.config";
  }
  // "/x" in $XDG_CONFIG_HOME gives "/x/pelmar"; otherwise a home of "/home/u" gives
  // "/home/u/.config/pelmar".
  return base + "/pelmar";
}

}  // namespace

EnvSettings EnvSettings::fromProcess() {
  return EnvSettings{
      .home = variable("HOME"),
      .xdgConfigHome = variable("XDG_CONFIG_HOME"),
      .portal = variable("PELMAR_PORTAL"),
      .reconnect = variable("PELMAR_RECONNECT"),
      .reconnectHeld = variable("PELMAR_RECONNECT_HELD"),
      .agentSocket = variable("PELMAR_AGENT_SOCKET"),
      .sudoUid = variable("SUDO_UID"),
      .dbusSystemBusAddress = variable("DBUS_SYSTEM_BUS_ADDRESS"),
  };
}

// configDir_ is resolved from the member settings_, as the parameter has been moved from by then;
// this relies on settings_ being declared before configDir_. Clock and runner are kept as
// pointers, so both must outlive the Env.
Env::Env(Clock& clock, ProcessRunner& runner, EnvSettings settings)
    : clock_(&clock), runner_(&runner), settings_(std::move(settings)), configDir_(resolveConfigDir(settings_)) {}

Env Env::fromProcess() {
  return Env(systemClock(), systemProcessRunner(), EnvSettings::fromProcess());
}

Result<std::string> Env::homeDir() const {
  if (!setAndNonEmpty(settings_.home)) return fail("$HOME is not defined");
  return *settings_.home;
}

}  // namespace pelmar
