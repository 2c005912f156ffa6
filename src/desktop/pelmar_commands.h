#pragma once

// What the window asks of the `pelmar` program itself: the sign-in
// (`pelmar login-ui`, the three values as JSON on its standard input), the
// checks of `pelmar doctor`, and the start of the controller's user unit.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"

namespace pelmar::desktop {

// Where the package installs the program.
inline constexpr std::string_view kPelmarProgram = "/usr/local/bin/pelmar";
// The controller's systemd user unit, and the command that starts it.
inline constexpr std::string_view kControllerUnit = "pelmar-agent.service";

// What the user typed. The password and code are read in place from the
// form's own buffers; they are copied only into the zeroed document that
// goes to `pelmar login-ui` on its standard input (never its command line
// or environment), and nothing of them is kept.
struct SignInForm {
  std::string_view username;
  std::string_view password;
  std::string_view code;
};

// The sign-in document for `pelmar login-ui`, {"username","password","code"},
// built straight into a Secret. Fails with "fill in the user name, password
// and authenticator code" when one of them is empty.
Result<Secret> signInDocument(const SignInForm& form);

// Signs in through `pelmar login-ui` at program, the document on its standard
// input. Fails with the program's own message without its "pelmar: " prefix
// (the portal's refusal, as the command line shows it).
Result<void> signIn(const Secret& document, std::string_view program = kPelmarProgram);

// Signs out through `pelmar logout`: the tunnel is stopped and the session
// removed; fails with the program's message.
Result<void> signOut(std::string_view program = kPelmarProgram);

// The lines `pelmar doctor` prints, its standard error included.
Result<std::string> checkThisComputer(std::string_view program = kPelmarProgram);

// Starts the controller through `systemctl --user start pelmar-agent.service`.
// Fails with systemctl's last line.
Result<void> startController();

// The tunnel as `pelmar status --json` reads it, without the controller:
// what it wrote, its standard error first (parseStatusReport reads it), for
// each of its exit statuses. Fails when it did not run or finish in time.
Result<std::string> readTunnelDirectly(std::string_view program = kPelmarProgram);

// Stops the tunnel through `pelmar disconnect`, as the controller would;
// fails with the program's message.
Result<void> disconnectDirectly(std::string_view program = kPelmarProgram);

// Forgets this computer's device for a server through `pelmar remove-device`,
// so that the next connect sets it up again; fails with the program's message.
Result<void> removeDevice(std::string_view serverID, std::string_view program = kPelmarProgram);

// The last non-empty line of a program's output, without a leading
// "pelmar: ": the one-line error `pelmar` prints before it exits with 1.
std::string pelmarError(std::string_view output);

}  // namespace pelmar::desktop
