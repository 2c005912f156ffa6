#include "cli/login_command.h"

#include <unistd.h>

#include "base/core_dumps.h"
#include "ops/sign_in.h"
#include "ops/sign_out.h"

namespace pelmar {

Result<void> loginCommand(const std::vector<std::string>&, std::ostream& out) {
  if (auto off = disableCoreDumps(); !off) return off;
  return loginInteractive(STDIN_FILENO, out);
}

Result<void> loginUICommand(const std::vector<std::string>&, std::ostream&) {
  if (auto off = disableCoreDumps(); !off) return off;
  return loginFromUI(STDIN_FILENO);
}

Result<void> logoutCommand(const std::vector<std::string>&, std::ostream& out) {
  auto signedOut = signOut(systemClock());
  if (!signedOut) return fail(signedOut.error());
  out << "Signed out on this computer\n";
  if (signedOut->Unconfirmed) return fail(*signedOut->Unconfirmed);
  return {};
}

}  // namespace pelmar
