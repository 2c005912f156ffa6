#include "cli/login_command.h"

#include <unistd.h>

#include "cli/sign_in.h"
#include "ops/sign_out.h"

namespace pelmar {

Result<void> loginCommand(const std::vector<std::string>&, std::ostream& out) {
  return loginInteractive(STDIN_FILENO, out);
}

Result<void> loginUICommand(const std::vector<std::string>&, std::ostream&) {
  return loginFromUI(STDIN_FILENO);
}

Result<void> logoutCommand(const std::vector<std::string>&, std::ostream& out) {
  return signOut(out);
}

}  // namespace pelmar
