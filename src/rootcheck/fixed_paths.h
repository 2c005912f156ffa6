#pragma once

#include <string>
#include <vector>

// System paths of the privileged side, fixed when the program is built: no
// setting, environment variable or argument changes them.
namespace pelmar {

// The installed program that sudo runs as the helper.
inline constexpr const char* kInstalledProgram = "/usr/local/bin/pelmar";
inline constexpr const char* kHelperCommand = "vpn-helper-connect";
inline constexpr const char* kOpenVPNProgram = "/usr/sbin/openvpn";
inline constexpr const char* kSudoProgram = "/usr/bin/sudo";
// The root-owned directory of the marker that admits the local test portal.
inline constexpr const char* kMarkerDir = "/etc/pelmar";
inline constexpr const char* kMarkerFile = "/etc/pelmar/test-origin";
// The helper's runtime directory: the lock file and one session directory per start.
inline constexpr const char* kRuntimeDir = "/run/pelmar";
// The whole environment of the helper and of every program it and its
// launcher run (the helper itself, OpenVPN, nft): a fixed search path and an
// empty home, so nothing from the caller's environment reaches root.
inline constexpr const char* kHelperPath = "/usr/bin:/bin";
inline constexpr const char* kHelperHome = "/var/empty";
inline std::vector<std::string> helperEnvironment() {
  return {std::string("PATH=") + kHelperPath, std::string("HOME=") + kHelperHome};
}

// The local development portal that the marker admits.
inline constexpr const char* kLocalTestPortal = "http://127.0.0.1:8080";

}  // namespace pelmar
