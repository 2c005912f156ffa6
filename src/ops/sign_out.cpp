#include "ops/sign_out.h"

#include "ops/tunnel_control.h"
#include "portal/endpoints.h"
#include "portal/session.h"
#include "store/config_dir.h"
#include "store/private_files.h"

namespace pelmar {

Result<SignedOut> signOut(const Env& env) {
  Clock& clock = env.clock();
  auto stopped = disconnect(env);
  std::optional<Error> disconnectErr = errorOf(stopped);

  std::optional<Error> remoteErr;
  if (auto session = loadSession(env)) {
    if (auto ended = signOutSession(*session, clock); !ended) {
      remoteErr = ended.error();
      // An ended session comes with the line to sign in again (the portal's
      // words first): wrong advice to someone signing out, so only the first.
      if (!remoteErr->members().empty()) remoteErr = remoteErr->members().front();
    }
  }

  // Until the local session is gone, the causes are reported as they are.
  const auto raw = [&](Error err) { return fail(*joinErrors({disconnectErr, remoteErr, std::move(err)})); };
  auto path = sessionPath(env);
  if (!path) return raw(path.error());
  if (auto secured = secureDir(parentDir(*path)); !secured) return raw(secured.error());
  if (auto removed = removeFile(*path); !removed && !removed.error().isNotExist()) return raw(removed.error());

  if (remoteErr) remoteErr = Error::wrap("server session revocation could not be confirmed", *remoteErr);
  if (disconnectErr) disconnectErr = Error::wrap("VPN disconnection could not be confirmed", *disconnectErr);
  return SignedOut{joinErrors({disconnectErr, remoteErr}), stopped ? std::move(*stopped) : std::vector<std::string>{}};
}

}  // namespace pelmar
