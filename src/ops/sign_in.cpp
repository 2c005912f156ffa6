/*
 * Both sign-ins gather a user name, password and code, from prompts or from one JSON document, and
 * pass them to loginOnline. That makes the portal exchange and returns a session without storing
 * it; the caller then saves it, so a refused sign-in leaves the saved session alone.
 */
#include "ops/sign_in.h"

#include <unistd.h>

#include <cerrno>

#include "base/fd_io.h"
#include "base/secret.h"
#include "base/terminal.h"
#include "base/text.h"
#include "portal/endpoints.h"
#include "portal/portal_origin.h"
#include "portal/records.h"

namespace pelmar {

namespace {

constexpr size_t kDesktopDocumentCap = 4096;

// The desktop sign-in document.
struct DesktopSignIn {
  std::string Username;
  Secret Password;
  Secret Code;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("username", self.Username);
    f("password", self.Password);
    f("code", self.Code);
  }
};

}  // namespace

Result<ClientSession> loginOnline(const std::string& origin, const std::string& username, const Secret& password,
                                  const Secret& code, Clock& clock) {
  PortalResult<SignedIn> result = [&] {
    // The request's copies of the password and code live only inside this lambda, so they are
    // destroyed before the reply is examined.
    const SignInRequest request{code.clone(), password.clone(), username};
    return signIn(origin, request, clock);
  }();
  if (!result) return fail(result.error());
  const SignInReply& reply = result->Account;
  if (reply.Role != "user" || reply.Username != username) {
    return fail("this client requires an approved user account");
  }
  Secret cookie;
  // The first non-empty "swf_session" wins: an empty one followed by a filled one yields the
  // filled one. Other values are moved out too and end with their pass.
  for (ReplyCookie& c : result->Cookies) {
    Secret value = std::move(c.Value);
    if (cookie.empty() && c.Name == "swf_session" && !value.empty()) cookie = std::move(value);
  }
  if (cookie.empty()) return fail("portal did not create a session");
  // The lifetime counts from this computer's clock once the reply is in, not from an expiry in the
  // cookie.
  return ClientSession{origin, username, std::move(cookie), clock.now() + kSessionLifetime};
}

Result<void> loginInteractive(int inFd, std::ostream& out, const Env& env) {
  Clock& clock = env.clock();
  auto origin = portalOrigin(env);
  if (!origin) return fail(origin.error());
  LineReader reader(inFd);

  out << "Username: " << std::flush;
  Secret line;
  if (auto r = reader.readLine(line); !r) return r;
  const std::string username(trimSpace(line.view()));

  // Checked before the password prompt, so piped input gets as far as the user name and no
  // password is read from it.
  if (!isTerminal(inFd)) return fail("sign in from a terminal so the password stays hidden");

  out << "Password: " << std::flush;
  Secret password;
  auto read = readHiddenLine(inFd, password);
  // The Enter that ends a hidden line is not echoed, so the line break is written here, before the
  // result is checked, and an error starts on its own line too.
  out << "\n" << std::flush;
  if (!read) return read;

  out << "Authenticator code: " << std::flush;
  if (auto r = reader.readLine(line); !r) return r;
  const Secret code(trimSpace(line.view()));

  auto session = loginOnline(*origin, username, password, code, clock);
  if (!session) return fail(session.error());
  if (auto saved = saveSession(env, *session); !saved) return saved;
  out << "Signed in. Run: pelmar connect\n";
  return {};
}

Result<void> loginFromUI(int inFd, const Env& env) {
  Clock& clock = env.clock();
  auto data = readCapped(inFd, kDesktopDocumentCap, std::nullopt, "standard input");
  if (!data) {
    // EFBIG means more than the cap arrived, which counts as a malformed document; other read
    // errors pass through as they are.
    if (data.error().hasErrno(EFBIG)) return fail("invalid desktop sign-in request");
    return fail(data.error());
  }
  if (data->empty()) return fail("invalid desktop sign-in request");

  DesktopSignIn doc;
  // Values are used as sent, without the trimming that the prompts apply to the user name and
  // code.
  if (!decodeJson(data->view(), doc) || doc.Username.empty() || doc.Password.empty() || doc.Code.empty()) {
    return fail("invalid desktop sign-in request");
  }
  auto origin = portalOrigin(env);
  if (!origin) return fail(origin.error());
  auto session = loginOnline(*origin, doc.Username, doc.Password, doc.Code, clock);
  if (!session) return fail(session.error());
  return saveSession(env, *session);
}

Result<ClientSession> signedInSession(const Env& env) {
  return loadSession(env);
}

}  // namespace pelmar
