/*
 * Thin handlers that hand standard input, the output stream and the environment to the sign-in and
 * sign-out operations, and print what sign-out stopped.
 */
#include "cli/login_command.h"

#include <unistd.h>

#include "ops/sign_in.h"
#include "ops/sign_out.h"

namespace pelmar {

Result<void> loginCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  return loginInteractive(STDIN_FILENO, out, env);
}

Result<void> loginUICommand(const std::vector<std::string>&, std::ostream&, const Env& env) {
  return loginFromUI(STDIN_FILENO, env);
}

Result<void> logoutCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  auto signedOut = signOut(env);
  if (!signedOut) return fail(signedOut.error());
  for (const std::string& line : signedOut->Stopped)
    out << line << '\n';
  out << "Signed out on this computer\n";
  // Reported last, so the stopped tunnel and the local sign-out are still printed before the
  // command fails.
  if (signedOut->Unconfirmed) return fail(*signedOut->Unconfirmed);
  return {};
}

}  // namespace pelmar
