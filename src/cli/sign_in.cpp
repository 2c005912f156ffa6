/*
 * Signs a user in to the portal, either from terminal prompts or from one JSON document read to
 * the end of input. Both ways collect the name, password and code, pass them with the portal
 * origin to loginOnline, and save the session it returns. loginOnline saves nothing and wipes only
 * its own copies of the secrets, so each caller wipes the ones it holds.
 */
#include "cli/sign_in.h"

#include <unistd.h>

#include <cerrno>

#include "base/secret.h"
#include "base/terminal.h"
#include "base/text.h"
#include "portal/api.h"
#include "portal/records.h"
#include "portal/set_cookie.h"
#include "store/portal_origin.h"

namespace pelmar {

namespace {

constexpr const char* kLoginPath = "/api/login";
constexpr size_t kDesktopDocumentCap = 4096;

// The desktop sign-in document.
struct desktopSignIn {
  std::string Username;
  std::string Password;
  std::string Code;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("username", self.Username);
    f("password", self.Password);
    f("code", self.Code);
  }
  ~desktopSignIn() {
    zeroString(Password);
    zeroString(Code);
  }
};

}  // namespace

Result<clientSession> loginOnline(const std::string& origin, const std::string& username, const std::string& password,
                                  const std::string& code) {
  signInReply reply;
  ApiReply result;
  {
    // The initialisers go by position and are all strings, so a swapped pair would still compile
    // and send the password as the code.
    signInRequest request{code, password, username};
    result = apiCall(origin, "", "POST", kLoginPath, ApiBody::json(request), decodeInto(reply));
    zeroString(request.Code);
    zeroString(request.Password);
  }
  if (result.error) return fail(*result.error);
  // The reply must carry the user role and the same name that was sent, byte for byte; otherwise
  // no session is built.
  if (reply.Role != "user" || reply.Username != username) {
    return fail("this client requires an approved user account");
  }
  std::string cookie;
  // The first non-empty swf_session value wins; the loop still goes on after it, so that each
  // cookie's value is wiped.
  for (ReplyCookie& c : replyCookies(*result.response)) {
    if (cookie.empty() && c.Name == "swf_session" && !c.Value.empty()) cookie = c.Value;
    zeroString(c.Value);
  }
  if (cookie.empty()) return fail("portal did not create a session");
  clientSession session{origin, username, cookie, std::chrono::system_clock::now() + kSessionLifetime};
  zeroString(cookie);
  return session;
}

Result<void> loginInteractive(int inFd, std::ostream& out) {
  auto origin = portalOrigin();
  if (!origin) return fail(origin.error());
  LineReader reader(inFd);

  out << "Username: " << std::flush;
  std::string line;
  if (auto r = reader.readLine(line); !r) return r;
  const std::string username(trimSpace(line));

  // Checked after the name is read, so piped input fails here before a password is asked for.
  if (!isTerminal(inFd)) return fail("sign in from a terminal so the password stays hidden");

  out << "Password: " << std::flush;
  Secret password;
  auto read = readHiddenLine(inFd, password);
  out << "\n" << std::flush;
  if (!read) return read;

  out << "Authenticator code: " << std::flush;
  if (auto r = reader.readLine(line); !r) {
    zeroString(line);
    return r;
  }
  std::string code(trimSpace(line));
  zeroString(line);

  auto session = loginOnline(*origin, username, password.str(), code);
  zeroString(code);
  zeroString(password.str());
  if (!session) return fail(session.error());
  if (auto saved = saveSession(*session); !saved) return saved;
  out << "Signed in. Run: pelmar connect\n";
  return {};
}

Result<void> loginFromUI(int inFd) {
  // One byte more than the cap makes an oversized document show: 4096 bytes pass, while a longer
  // one fills all 4097 and is refused below.
  std::string data(kDesktopDocumentCap + 1, '\0');
  ZeroOnExit zero(data);
  size_t got = 0;
  // A pipe may deliver the document in pieces, so reading goes on until end of input or a full
  // buffer.
  while (got < data.size()) {
    const ssize_t n = ::read(inFd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "read standard input");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kDesktopDocumentCap) return fail("invalid desktop sign-in request");

  desktopSignIn doc;
  if (!decodeJson(std::string_view(data.data(), got), doc) || doc.Username.empty() || doc.Password.empty() ||
      doc.Code.empty()) {
    return fail("invalid desktop sign-in request");
  }
  auto origin = portalOrigin();
  if (!origin) return fail(origin.error());
  auto session = loginOnline(*origin, doc.Username, doc.Password, doc.Code);
  if (!session) return fail(session.error());
  return saveSession(*session);
}

}  // namespace pelmar
