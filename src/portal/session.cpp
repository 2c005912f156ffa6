/*
 * Keeps the portal session as one JSON file in the config directory. What saveSession writes,
 * loadSession hands out again only after checking its content, its expiry and the portal it
 * belongs to.
 */
#include "portal/session.h"

#include "base/json.h"
#include "base/secret.h"
#include "portal/portal_origin.h"
#include "store/private_files.h"

namespace pelmar {

Result<std::string> sessionPath(const Env& env) {
  const auto& dir = env.configDir();
  if (!dir) return fail(dir.error());
  return *dir + "/session.json";
}

Result<void> saveSession(const Env& env, const ClientSession& session) {
  auto path = sessionPath(env);
  if (!path) return fail(path.error());
  const Secret encoded = encodeSecretJson(session);
  return writePrivate(env, *path, encoded.view());
}

Result<ClientSession> loadSession(const Env& env) {
  auto path = sessionPath(env);
  if (!path) return fail(path.error());
  auto read = readPrivate(env, *path, kSessionFileCap);
  // A read that fails for whatever reason is reported as not being signed in.
  if (!read) return fail(ErrorCode::kNamesNextStep, "sign in first with: pelmar login");
  const Secret data = std::move(*read);

  ClientSession session;
  if (!decodeJson(data.view(), session) || session.Cookie.empty() || session.Username.empty() ||
      session.Origin.empty()) {
    return fail(ErrorCode::kNamesNextStep, "session expired; run: pelmar login");
  }
  // A session whose expiry equals the current time already counts as expired.
  if (session.ExpiresAt <= env.clock().now())
    return fail(ErrorCode::kNamesNextStep, "session expired; run: pelmar login");
  // The origin is worked out afresh from the current settings, so a cookie saved for one portal is
  // not handed out once another is configured.
  auto origin = portalOrigin(env);
  if (!origin || *origin != session.Origin) return fail(ErrorCode::kNamesNextStep, "portal changed; run: pelmar login");
  return session;
}

}  // namespace pelmar
