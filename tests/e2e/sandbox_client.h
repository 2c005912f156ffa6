#pragma once

// What a test inside tests/e2e/sandbox.sh needs: whether it runs there, the
// sandbox's portal as the desktop user's session, and calls made as the
// sandbox's desktop user.

#include <functional>
#include <string>
#include <vector>

#include "portal/records.h"
#include "portal/session.h"
#include "support/process.h"

namespace pelmar::testing {

// True inside the sandbox (set by runInSandbox for the program it starts).
bool inSandbox();

// Whether this machine can run sandboxed tests at all; the reason when not.
std::string sandboxUnavailableReason();

// Runs this test program inside the sandbox with only the named test, and
// returns what it printed. Sandbox options such as "--no-sudo-rule" go first.
ProcessResult runInSandbox(const std::string& testName, const std::vector<std::string>& sandboxOptions = {});

// A signed-in session of "alice" at the sandbox's portal, a device enrolled
// for "vpn-one", and a fresh grant for it.
struct EnrolledDevice {
  ClientSession Session;
  IssuedDevice Device;
  std::string Grant;
};
EnrolledDevice enrolAlice();

// Runs fn in a child process as the sandbox's desktop user; returns what fn
// returned and what the child wrote to its standard error.
struct AsUserResult {
  std::string value;
  std::string err;
};
AsUserResult runAsDesktopUser(const std::function<std::string()>& fn);

// The session directories in /run/pelmar.
std::vector<std::string> sessionDirs();
// PIDs of processes whose command line starts with the program.
std::vector<int> processesOf(const std::string& program);

}  // namespace pelmar::testing
