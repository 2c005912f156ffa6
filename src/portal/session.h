#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace pelmar {

// The saved portal session, "session.json".
struct ClientSession {
  std::string Origin;
  std::string Username;
  Secret Cookie;  // bearer secret: never printed
  Time ExpiresAt{};

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("origin", self.Origin);
    f("username", self.Username);
    f("cookie", self.Cookie);
    f("expires_at", self.ExpiresAt);
  }
};

inline constexpr size_t kSessionFileCap = 4096;

Result<std::string> sessionPath(const Env& env);
Result<void> saveSession(const Env& env, const ClientSession& session);
// The saved session if it is still usable; otherwise "sign in first with: pelmar
// login", "session expired; run: pelmar login" or "portal changed; run: pelmar login".
// Expiry is judged by the env clock's now().
Result<ClientSession> loadSession(const Env& env);

}  // namespace pelmar
