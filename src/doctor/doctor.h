#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmar {

// The portal probe's whole bound, connect and TLS handshake included.
inline constexpr auto kDoctorPortalTimeout = std::chrono::seconds(5);
// `openvpn --version` and `sudo -n -l` each.
inline constexpr auto kDoctorProgramTimeout = std::chrono::seconds(3);
// Connecting to the controller, and its answer to "status".
inline constexpr auto kDoctorControllerTimeout = std::chrono::seconds(2);

// One finding: on failure, Text ends with "; " and the exact next step. A
// warning is a finding that does not fail the checks (shown with "!").
struct DoctorLine {
  bool OK = false;
  std::string Text;
  bool Warning = false;
};

// What the checks look at beyond the user's own files: the fixed system
// paths, the programs they run, and the time. Tests point them elsewhere.
struct DoctorSystem {
  std::string installedProgram;
  std::string openVPNProgram;
  std::string sudoProgram;
  std::string markerDir;
  std::string helperGroup;
  // The socket systemd-resolved serves while it runs.
  std::string resolvedSocket;
  const Env* env;  // the runner, the clock, the user's paths and settings
};

// The machine's own paths, in this env.
DoctorSystem systemDoctor(const Env& env);

// Every check in the order a help desk asks (installed program, OpenVPN, the
// helper rule, the test-origin marker, systemd-resolved (a warning when it
// does not run), the portal, the session (asked of the portal), the tunnel,
// the controller, the browsers' manifests). Reads only: nothing is written,
// started or stopped, and no secret is part of a line. `seen`, when set, is
// told each finding as soon as it is known.
std::vector<DoctorLine> runDoctorChecks(const DoctorSystem& sys,
                                        const std::function<void(const DoctorLine&)>& seen = {});

}  // namespace pelmar
