#pragma once

#include <ostream>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/secret.h"
#include "portal/session.h"

namespace pelmar {

inline constexpr auto kSessionLifetime = std::chrono::hours(8);

// The portal exchange shared by both sign-ins: POST /api/login without a
// cookie; only a plain "user" account whose confirmed name equals the one
// sent is accepted, and the reply must set a non-empty "swf_session" cookie.
Result<ClientSession> loginOnline(const std::string& origin, const std::string& username, const Secret& password,
                                  const Secret& code, Clock& clock);

// `pelmar login`: prompts on out, reads standard input (the password from the
// terminal with echo off), signs in and saves the session.
Result<void> loginInteractive(int inFd, std::ostream& out, const Env& env);

// `pelmar login-ui`: one JSON document {"username","password","code"} of at
// most 4096 bytes on inFd; writes nothing on success.
Result<void> loginFromUI(int inFd, const Env& env);

// The saved session when it is still usable, else why not ("sign in first
// with: pelmar login", "session expired; run: pelmar login", ...).
Result<ClientSession> signedInSession(const Env& env);

}  // namespace pelmar
