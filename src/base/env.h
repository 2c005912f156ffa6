#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmar {

// What this process was started with, read from its environment once, when
// its Env is built. A variable that is not set is nullopt; one set to the
// empty string is kept as it is (each reader says what empty means).
struct EnvSettings {
  std::optional<std::string> home;                  // HOME
  std::optional<std::string> xdgConfigHome;         // XDG_CONFIG_HOME
  std::optional<std::string> portal;                // PELMAR_PORTAL
  std::optional<std::string> reconnect;             // PELMAR_RECONNECT ("0" turns the controller's reconnect off)
  std::optional<std::string> reconnectHeld;         // PELMAR_RECONNECT_HELD (seconds up that count as held)
  std::optional<std::string> agentSocket;           // PELMAR_AGENT_SOCKET (the bridge's controller socket)
  std::optional<std::string> sudoUid;               // SUDO_UID (who asked sudo for the root helper)
  std::optional<std::string> dbusSystemBusAddress;  // DBUS_SYSTEM_BUS_ADDRESS

  // The settings of this process's environment as it is now.
  static EnvSettings fromProcess();
};

// Everything an operation reads from outside the program's own state: the
// clock, the process runner, the settings from the environment and the paths
// they resolve to. Each program's main builds one (the root helper builds its
// own after it has cleaned its environment) and hands it down; nothing below
// reads the environment or the real clocks itself. Tests build one over a
// temporary directory and a fake clock.
class Env {
 public:
  Env(Clock& clock, ProcessRunner& runner, EnvSettings settings);

  // The real clock and runner over this process's environment as it is now.
  static Env fromProcess();

  Clock& clock() const { return *clock_; }
  ProcessRunner& runner() const { return *runner_; }
  const EnvSettings& settings() const { return settings_; }

  // <user config dir>/pelmar, where the user config dir is $XDG_CONFIG_HOME
  // when set and non-empty (it must be absolute), else $HOME/.config.
  // Errors: "path in $XDG_CONFIG_HOME is relative", "neither $XDG_CONFIG_HOME
  // nor $HOME are defined".
  const Result<std::string>& configDir() const { return configDir_; }
  // $HOME when set and non-empty; else "$HOME is not defined".
  Result<std::string> homeDir() const;

 private:
  Clock* clock_;
  ProcessRunner* runner_;
  EnvSettings settings_;
  Result<std::string> configDir_;
};

}  // namespace pelmar
