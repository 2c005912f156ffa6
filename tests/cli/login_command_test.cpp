// Sign-in and sign-out through the real binary, against the in-process
// development portal (and the fake management interface for sign-out).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "devportal.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using devportal::DevPortal;
using devportal::ScriptedReply;
using testing::baseEnv;
using testing::pelmarBinary;
using testing::runProcess;

constexpr const char* kCode = "123456";
constexpr const char* kPassword = "correct horse";

// Runs the portal inside the test process, so a test can script its replies and inspect the
// requests that the separate client process sent.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    devportal::Options options;
    // The second account differs by a trailing space. It lets a sign-in with an untrimmed name
    // succeed, so the test can follow that name into the session file.
    options.Accounts = {{"alice", kPassword}, {"alice ", kPassword}};
    options.FixedCode = kCode;
    auto started = DevPortal::start(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests may use portal
    // without a null check.
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
  }

  std::vector<std::string> env() {
    return baseEnv({"XDG_CONFIG_HOME=" + tmp.path(), "PELMAR_PORTAL=" + portal->origin()});
  }
  // Hands the sign-in document to the client on standard input, as the desktop path expects,
  // instead of going through prompts.
  testing::ProcessResult loginUI(const std::string& doc) {
    return runProcess(pelmarBinary(), {"login-ui"}, {.env = env(), .input = doc});
  }
  std::string sessionFile() { return tmp / "pelmar/session.json"; }
  size_t loginCalls() {
    size_t n = 0;
    for (const auto& r : portal->requests())
      n += r.Path == "/api/login";
    return n;
  }
  // Looks at both streams, because an error message could repeat what was entered just as ordinary
  // output could.
  void expectNoSecrets(const testing::ProcessResult& r) {
    for (const std::string& secret : {std::string(kPassword), std::string(kCode)}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
  }

  testing::TempDir tmp;
  std::unique_ptr<DevPortal> portal;
};

// --- interactive sign-in through a real pseudo-terminal ---

class Pty {
 public:
  // Starts the client with the slave end as its standard input, output and error. The test keeps
  // both ends open: the master to type and read the screen, the slave to inspect the terminal's
  // settings even after the client has exited.
  explicit Pty(const std::vector<std::string>& env) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_adddup2(&actions, slave, fd);
    // The client has no use for the test's end of the terminal.
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> argv{pelmarBinary(), "login"};
    std::vector<char*> a, e;
    for (auto& s : argv)
      a.push_back(s.data());
    a.push_back(nullptr);
    // posix_spawn takes arrays of non-const pointers ended by a null, so the pointers are taken
    // from a copy that can be modified.
    envCopy = env;
    for (auto& s : envCopy)
      e.push_back(s.data());
    e.push_back(nullptr);
    // No new session is requested, so the pseudo-terminal does not become the client's controlling
    // terminal. The tests interrupt it with kill, not by typing Ctrl-C.
    if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, a.data(), e.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Pty() {
    // pid is -1 once wait() has run. Without that check a second kill could hit an unrelated
    // process that was given the same number. A client still running after a failed assertion is
    // killed and reaped here.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    ::close(master);
    ::close(slave);
  }
  // Reads from the terminal until `text` has appeared (or 10 s pass).
  bool readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // screen collects everything since the start and nothing is taken out, so text that has
    // already appeared matches at once.
    while (screen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      // Waits in slices of 100 ms so that the deadline is checked again even when the client
      // prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return screen.find(text) != std::string::npos;
      screen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Echo is a setting of the terminal, not of one descriptor, so the test's own slave descriptor
  // shows what the client has set.
  bool echoOn() {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (bounded) until the terminal's echo flag has the given value.
  bool waitEcho(bool on) {
    // 200 rounds of 25 ms give about 5 seconds. Polling is needed because the prompt and the
    // change of echo are separate steps in another process.
    for (int i = 0; i < 200; ++i) {
      if (echoOn() == on) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // A failed assertion returns from this helper alone; the calling test goes on with the failure
  // recorded.
  void type(const std::string& text) { ASSERT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size())); }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marks the child as reaped, which the destructor relies on.
    pid = -1;
    return status;
  }

  int master = -1, slave = -1;
  pid_t pid = -1;
  std::string screen;
  std::vector<std::string> envCopy;
};

TEST_F(SignIn, InteractiveSignInHidesThePasswordAndSavesTheSession) {
  Pty pty(env());
  ASSERT_TRUE(pty.readUntil("Username: "));
  EXPECT_TRUE(pty.echoOn());
  // The spaces around the name, and later around the code, must be gone from the request body
  // checked at the end.
  pty.type("  alice \n");
  ASSERT_TRUE(pty.readUntil("Password: "));
  // The terminal echoes characters as they arrive, so typing before echo is off would put the
  // password on the screen and fail the test for the wrong reason.
  ASSERT_TRUE(pty.waitEcho(false)) << "echo must be off while the password is read";
  pty.type(std::string(kPassword) + "\n");
  ASSERT_TRUE(pty.readUntil("Authenticator code: "));
  EXPECT_TRUE(pty.echoOn()) << "echo is back on after the password";
  pty.type(std::string(" ") + kCode + " \n");
  ASSERT_TRUE(pty.readUntil("Signed in. Run: pelmar connect"));
  const int status = pty.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pty.screen.find(kPassword), std::string::npos) << pty.screen;
  // Nothing may stand between the prompt and the line end, not even masking characters. The
  // terminal's output processing turns the newline into \r\n.
  EXPECT_NE(pty.screen.find("Password: \r\nAuthenticator code: "), std::string::npos) << pty.screen;

  EXPECT_EQ(testing::modeOf(sessionFile()), 0600u);
  const std::string saved = testing::readFile(sessionFile());
  // The saved name is the trimmed one, and the origin is stored with it so that a later change of
  // portal can be noticed.
  EXPECT_TRUE(saved.starts_with(R"({"origin":")" + portal->origin() + R"(","username":"alice","cookie":")")) << saved;
  const auto requests = portal->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one request carries all three values; the portal is not contacted between prompts.
  EXPECT_EQ(requests[0].Body, R"({"code":"123456","password":"correct horse","username":"alice"})");
  EXPECT_FALSE(requests[0].header("Cookie").has_value());
}

TEST_F(SignIn, InterruptDuringPasswordRestoresEcho) {
  Pty pty(env());
  ASSERT_TRUE(pty.readUntil("Username: "));
  pty.type("alice\n");
  ASSERT_TRUE(pty.readUntil("Password: "));
  // The signal has to arrive while echo is off, or finding it on afterwards would prove nothing.
  ASSERT_TRUE(pty.waitEcho(false));
  ::kill(pty.pid, SIGINT);
  const int status = pty.wait();
  // The client must die from SIGINT itself, not exit with a code of its own, so that its parent
  // can tell it was interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(pty.echoOn());
  EXPECT_FALSE(testing::exists(sessionFile()));
}

// The password would outlive our zeroing in libraries' freed memory: by the
// first prompt, core dumps are off.
TEST_F(SignIn, InteractiveSignInWritesNoCoreFile) {
  Pty pty(env());
  ASSERT_TRUE(pty.readUntil("Username: "));
  // Read while the client waits at its prompt, since the entry in /proc loses its content once the
  // process has ended.
  const std::string limits = testing::readFile("/proc/" + std::to_string(pty.pid) + "/limits");
  ::kill(pty.pid, SIGINT);
  pty.wait();
  // The two zeros are the soft and the hard limit. With the hard limit at 0 too, an unprivileged
  // process cannot raise it again.
  EXPECT_THAT(limits, ::testing::ContainsRegex("\nMax core file size +0 +0 +bytes"));
}

TEST_F(SignIn, InteractiveSignInRefusesAPipeAfterTheUserName) {
  // The name may come from a pipe, so the first prompt is printed; the refusal comes when the
  // password is due, before the portal is contacted.
  auto r = runProcess(pelmarBinary(), {"login"}, {.env = env(), .input = "alice\npassword\n123456\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Username: ");
  EXPECT_EQ(r.err, "pelmar: sign in from a terminal so the password stays hidden\n");
  EXPECT_EQ(portal->requests().size(), 0u);

  // Input that ends without a newline is an error, not a complete user name.
  r = runProcess(pelmarBinary(), {"login"}, {.env = env(), .input = "alice"});
  EXPECT_EQ(r.out, "Username: ");
  EXPECT_EQ(r.err, "pelmar: read standard input: unexpected end of input\n");

  r = runProcess(pelmarBinary(), {"login"},
                 {.env = baseEnv({"XDG_CONFIG_HOME=" + tmp.path(), "PELMAR_PORTAL=http://example.org"})});
  EXPECT_EQ(r.out, "") << "the origin is checked before any prompt";
  EXPECT_EQ(r.err, "pelmar: portal must be an HTTPS origin or a loopback development URL\n");
}

// --- desktop sign-in ---

std::string document(const std::string& user, const std::string& password, const std::string& code, size_t padTo = 0) {
  std::string doc = R"({"username":")" + user + R"(","password":")" + password + R"(","code":")" + code + "\"";
  // Pads with spaces before the closing brace, so the result stays valid JSON of exactly padTo
  // bytes. With the usual values doc has 62 bytes here, so 4096 takes 4033 spaces plus the brace.
  // The default of 0 adds none.
  if (padTo > doc.size() + 1) doc += std::string(padTo - doc.size() - 1, ' ');
  return doc + "}";
}

TEST_F(SignIn, DesktopSignInAcceptsUpTo4096BytesAndWritesNothing) {
  const std::string doc = document("alice", kPassword, kCode, 4096);
  ASSERT_EQ(doc.size(), 4096u);
  auto r = loginUI(doc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::modeOf(sessionFile()), 0600u);

  ::unlink(sessionFile().c_str());
  // The same values with one more space: the size alone causes the refusal. The session file was
  // deleted just before, so its absence afterwards shows that this run wrote none.
  r = loginUI(document("alice", kPassword, kCode, 4097));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: invalid desktop sign-in request\n");
  EXPECT_FALSE(testing::exists(sessionFile()));
  // The count is still that of the first run, so the oversized document was refused before any
  // request.
  EXPECT_EQ(loginCalls(), 1u);
}

TEST_F(SignIn, DesktopSignInRefusesIncompleteDocumentsWithoutCallingThePortal) {
  // Covers missing and empty fields, a code given as a number instead of a string, and a valid
  // document followed by a second one. All get the same message, which does not say what was
  // wrong.
  for (const std::string& doc :
       {std::string(""), std::string("{}"), std::string("null"), std::string(R"({"username":"alice","password":"pw"})"),
        document("alice", "", kCode), document("", kPassword, kCode),
        std::string(R"({"username":"alice","password":"pw","code":123456})"),
        document("alice", kPassword, kCode) + "{}", std::string("not json")}) {
    SCOPED_TRACE(doc);
    auto r = loginUI(doc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pelmar: invalid desktop sign-in request\n");
  }
  EXPECT_EQ(portal->requests().size(), 0u);
}

TEST_F(SignIn, DesktopSignInSendsValuesUntrimmed) {
  // The body check matters here: the account without the space exists too, so a client that
  // trimmed the name would also be signed in.
  auto r = loginUI(document("alice ", kPassword, kCode));
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(portal->requests().size(), 1u);
  EXPECT_EQ(portal->requests()[0].Body, R"({"code":"123456","password":"correct horse","username":"alice "})");
  EXPECT_NE(testing::readFile(sessionFile()).find(R"("username":"alice ")"), std::string::npos);

  // The interactive prompt would strip this space. Here it reaches the portal, which rejects the
  // code.
  r = loginUI(document("alice", kPassword, " 123456"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: /api/login: invalid username, password or authenticator code\n");
  expectNoSecrets(r);
}

TEST_F(SignIn, PortalRepliesAreChecked) {
  // cookie is read just for the cases that succeed, so the failing ones leave it null.
  struct Case {
    const char* name;
    std::string body;
    devportal::HeaderList headers;
    const char* error;  // nullptr: success
    const char* cookie;
  };
  const std::string good = R"({"username":"alice","role":"user"})";
  const std::string cookieA(43, 'A');
  // The portal answers 200 each time, so the client itself has to refuse the wrong role, a name
  // that differs in letter case, or a missing or empty session cookie. In the last case it must
  // skip the empty cookie and take the next one.
  for (const Case& c : std::vector<Case>{
           {"admin role",
            R"({"username":"alice","role":"admin"})",
            {{"Set-Cookie", "swf_session=" + cookieA}},
            "this client requires an approved user account",
            nullptr},
           {"other letter case",
            R"({"username":"Alice","role":"user"})",
            {{"Set-Cookie", "swf_session=" + cookieA}},
            "this client requires an approved user account",
            nullptr},
           {"no cookie", good, {{"Set-Cookie", "other=1"}}, "portal did not create a session", nullptr},
           {"empty cookie", good, {{"Set-Cookie", "swf_session=; Path=/"}}, "portal did not create a session", nullptr},
           {"first non-empty wins",
            good,
            {{"Set-Cookie", "swf_session=; Path=/"},
             {"Set-Cookie", "swf_session=" + cookieA + "; Path=/; HttpOnly"},
             {"Set-Cookie", "swf_session=BBBB"}},
            nullptr,
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
       }) {
    SCOPED_TRACE(c.name);
    ::unlink(sessionFile().c_str());
    // The sign-in sent is valid and the same in each case; just the reply differs.
    portal->script("POST", "/api/login", ScriptedReply{.Status = 200, .Headers = c.headers, .Body = c.body});
    auto r = loginUI(document("alice", kPassword, kCode));
    if (c.error) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("pelmar: ") + c.error + "\n");
      // A reply that fails the checks must not leave a session behind.
      EXPECT_FALSE(testing::exists(sessionFile()));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // The closing quote in the search text shows that the value was cut at the semicolon,
      // without the cookie's attributes.
      EXPECT_NE(testing::readFile(sessionFile()).find(std::string(R"("cookie":")") + c.cookie + "\""),
                std::string::npos);
    }
  }
}

// --- sign-out ---

class SignOut : public SignIn {
 protected:
  // Signs out from a session that the client itself created, so the file has the form the binary
  // writes.
  void signIn() {
    auto r = loginUI(document("alice", kPassword, kCode));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testing::ProcessResult logout() { return runProcess(pelmarBinary(), {"logout"}, {.env = env()}); }
  size_t logoutCalls() {
    size_t n = 0;
    for (const auto& r : portal->requests())
      n += r.Path == "/api/logout";
    return n;
  }
  // Uses the program's own function to write the tunnel record into the directory the binary will
  // read, so the test does not repeat the file format.
  void saveTunnel(int port, const std::string& secret) {
    ASSERT_TRUE(
        saveTunnelState(testing::testEnv(systemClock(), tmp.path()), TunnelState("office-1", port, Secret(secret))));
  }
};

// Signing out with nothing to end is a success, so the command can be repeated.
TEST_F(SignOut, WithoutSessionOrTunnelSignsOutLocally) {
  auto r = logout();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Signed out on this computer\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(portal->requests().size(), 0u);
}

TEST_F(SignOut, SignedInSessionIsRevokedAndRemoved) {
  signIn();
  const std::string cookie = testing::readFile(sessionFile()).substr(0);
  auto r = logout();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out on this computer\n");
  EXPECT_FALSE(testing::exists(sessionFile()));
  ASSERT_EQ(logoutCalls(), 1u);
  const auto requests = portal->requests();
  EXPECT_EQ(requests.back().Body, "{}");
  // The portal learns which session to end from the cookie header; the body is an empty object.
  EXPECT_TRUE(requests.back().header("Cookie").value_or("").starts_with("swf_session="));
}

TEST_F(SignOut, ExpiredSessionIsRemovedWithoutAPortalCall) {
  // Written by hand because a session from a real sign-in would still be valid. The expiry in the
  // file is enough for the client to drop it locally.
  testing::writeFile(
      sessionFile(),
      R"({"origin":")" + portal->origin() + R"(","username":"alice","cookie":"c","expires_at":"2020-01-01T00:00:00Z"})",
      0600);
  ::chmod((tmp / "pelmar").c_str(), 0700);
  auto r = logout();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testing::exists(sessionFile()));
  EXPECT_EQ(portal->requests().size(), 0u);
}

TEST_F(SignOut, PortalErrorIsReportedAfterSigningOut) {
  signIn();
  portal->script("POST", "/api/logout", ScriptedReply{.Status = 500, .Body = R"({"error":"database down"})"});
  auto r = logout();
  EXPECT_EQ(r.status, 1);
  // The local sign-out comes first and stands; the status of 1 tells that the portal's part is
  // unconfirmed.
  EXPECT_EQ(r.out, "Signed out on this computer\n");
  EXPECT_EQ(r.err, "pelmar: server session revocation could not be confirmed: /api/logout: database down\n");
  EXPECT_FALSE(testing::exists(sessionFile()));
}

TEST_F(SignOut, TunnelThatDoesNotStopIsReportedAndTheRestStillHappens) {
  // The password equals the secret saved below, so the client gets past authentication. The server
  // then keeps its port after the SIGTERM command, which makes the client wait out its five
  // seconds.
  testing::ManagementServer vpn({.password = std::string(43, 's'), .keepPortAfterSigterm = true});
  signIn();
  saveTunnel(vpn.port(), std::string(43, 's'));
  portal->script("POST", "/api/logout", ScriptedReply{.Status = 401, .Body = R"({"error":"session expired"})"});
  auto r = logout();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Signed out on this computer\n");
  // Both failures are reported, joined by a newline, and the program's prefix stands just before
  // the first.
  EXPECT_EQ(r.err,
            "pelmar: VPN disconnection could not be confirmed: VPN did not stop within five seconds\n"
            "server session revocation could not be confirmed: /api/logout: session expired\n");
  EXPECT_EQ(logoutCalls(), 1u);
  EXPECT_FALSE(testing::exists(sessionFile()));
  // The tunnel's record stays because its end was not confirmed, while the session file is removed
  // all the same.
  EXPECT_TRUE(testing::exists(tmp / "pelmar/tunnel.json"));
  EXPECT_EQ(r.err.find(std::string(43, 's')), std::string::npos);
}

TEST_F(SignOut, SessionFileThatCannotBeRemovedGivesTheRawJoinedError) {
  testing::ManagementServer vpn({.password = std::string(43, 's'), .reply = "ERROR: bad password\r\n"});
  // Has to come before the mkdir below, which needs the pelmar directory that saving the record
  // creates.
  saveTunnel(vpn.port(), std::string(43, 's'));
  // A directory in the session file's place cannot be unlinked, whoever runs this.
  ASSERT_EQ(::mkdir(sessionFile().c_str(), 0700), 0);
  auto r = logout();
  EXPECT_EQ(r.status, 1);
  // The message about signing out is missing because the local session could not be removed. Both
  // errors follow on standard error, the VPN's first.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pelmar: cannot confirm VPN disconnect: VPN control authentication failed\nremove " + sessionFile() +
                       ": Is a directory\n");
  // No usable session could be read from a directory, so there was nothing to revoke at the
  // portal.
  EXPECT_EQ(portal->requests().size(), 0u);
}

}  // namespace
}  // namespace pelmar
