#include "cli/login_command.h"

#include <unistd.h>

#include "ops/sign_in.h"
#include "ops/sign_out.h"

namespace pelmar {

Result<void> loginCommand(const std::vector<std::string>&, std::ostream& out) {
  return loginInteractive(STDIN_FILENO, out, systemClock());
}

Result<void> loginUICommand(const std::vector<std::string>&, std::ostream&) {
  return loginFromUI(STDIN_FILENO, systemClock());
}

Result<void> logoutCommand(const std::vector<std::string>&, std::ostream& out) {
  auto signedOut = signOut(systemClock());
  if (!signedOut) return fail(signedOut.error());
  out << "Signed out on this computer\n";
  if (signedOut->Unconfirmed) return fail(*signedOut->Unconfirmed);
  return {};
}

}  // namespace pelmar
