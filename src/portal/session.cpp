#include "portal/session.h"

#include "base/json.h"
#include "base/secret.h"
#include "portal/portal_origin.h"
#include "store/config_dir.h"
#include "store/private_files.h"

namespace pelmar {

Result<std::string> sessionPath() {
  auto dir = configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/session.json";
}

Result<void> saveSession(const clientSession& session) {
  auto path = sessionPath();
  if (!path) return fail(path.error());
  const Secret encoded = encodeJson(session);
  return writePrivate(*path, encoded.view());
}

Result<clientSession> loadSession(Clock& clock) {
  auto path = sessionPath();
  if (!path) return fail(path.error());
  auto read = readPrivate(*path, kSessionFileCap);
  if (!read) return fail("sign in first with: pelmar login");
  const Secret data = std::move(*read);

  clientSession session;
  if (!decodeJson(data.view(), session) || session.Cookie.empty() || session.Username.empty() ||
      session.Origin.empty()) {
    return fail("session expired; run: pelmar login");
  }
  if (session.ExpiresAt <= clock.now()) return fail("session expired; run: pelmar login");
  auto origin = portalOrigin();
  if (!origin || *origin != session.Origin) return fail("portal changed; run: pelmar login");
  return session;
}

}  // namespace pelmar
