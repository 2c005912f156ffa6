// `pelmar servers` through the real binary against the development portal.

#include <gtest/gtest.h>
#include <unistd.h>

#include "devportal.h"
#include "portal/portal_fixture.h"
#include "portal/session.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar::testing {
namespace {

// Starts from the portal that the base fixture runs, saves a session for it in a temporary
// configuration directory, runs `pelmar servers` and compares exit status and output. A test first
// sets the portal's server list or scripts a reply, then calls saveFor, then run; without saveFor
// the command finds no session. The session file and the portal are shared by all runs within a
// test, so the order of those runs matters. The last test runs the binary inside a private mount
// namespace.
class ServersCommand : public PortalTest {
 protected:
  // Saves a session for the portal under a fresh configuration directory.
  void saveFor(const std::string& origin, const std::string& sessionCookie) {
    auto saved =
        saveSession(testEnv(systemClock(), EnvSettings{.xdgConfigHome = home.path(), .portal = origin}),
                    {origin, "alice", Secret(sessionCookie), std::chrono::system_clock::now() + std::chrono::hours(1)});
    // Being an ASSERT in a helper, it returns from saveFor alone; the calling test is marked as
    // failed but goes on.
    ASSERT_TRUE(saved) << saved.error().text();
  }
  ProcessResult run() {
    return runProcess(pelmarBinary(), {"servers"},
                      {baseEnv({"XDG_CONFIG_HOME=" + home.path(), "PELMAR_PORTAL=" + portal->origin()})});
  }
  TempDir home;
};

TEST_F(ServersCommand, PrintsServersInThePortalsOrder) {
  // The order is the reverse of alphabetical by both id and name, so a sorted list would fail.
  portal->setServers({{"zeta", "Zeta (last by name)", "z.example", 1194, "z.example"},
                      {"alpha", "Alpha", "a.example", 1194, "a.example"}});
  saveFor(portal->origin(), cookie);
  ProcessResult r = run();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zeta  Zeta (last by name)\nalpha  Alpha\n");
}

// A hostile portal cannot clear the screen or forge lines: each server
// prints as one line of plain text, and so does its error text.
TEST_F(ServersCommand, PortalTextIsPrintedWithoutControlCharacters) {
  // Each control character turns into one U+FFFD and the text around it stays: ESC before "[2J",
  // then CR and LF. The bytes c2 9b are the UTF-8 form of the single control character U+009B, so
  // they give one replacement, not two.
  portal->setServers({{"alpha\x1b[2J", "Alpha\r\npelmar: forged\xc2\x9b", "a.example", 1194, "a.example"}});
  saveFor(portal->origin(), cookie);
  ProcessResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "alpha\uFFFD[2J  Alpha\uFFFD\uFFFDpelmar: forged\uFFFD\n");

  // Here the control characters arrive as JSON escapes and exist only once the body is parsed, so
  // the cleaning has to work on the decoded text.
  portal->script("GET", "/api/servers", {400, {}, R"({"error":"bad\u001b]0;owned\u0007\nnext\u0085"})"});
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: /api/servers: bad\uFFFD]0;owned\uFFFD\uFFFDnext\uFFFD\n");
}

TEST_F(ServersCommand, EmptyListPrintsOnlyTheEmptyListLine) {
  portal->setServers({});
  saveFor(portal->origin(), cookie);
  // An empty list counts as success: status 0 and a line on standard output.
  ProcessResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No approved VPN servers yet. Check your access request in the portal.\n");
}

TEST_F(ServersCommand, FailuresGoToStandardErrorWithoutTheCookie) {
  struct Case {
    const char* name;
    // When false, nothing is saved for the row. Such a row must come first, because later rows
    // leave their session in the shared directory.
    bool saveSession;
    std::string cookie;
    // Left as {} the portal is not scripted and answers by itself.
    devportal::ScriptedReply reply;
    std::string err;
  };
  // A refused session adds a second line with the next step, whether the portal itself or the
  // scripted 401 refuses it. The 503 row has an HTML body, and the status text is printed in its
  // place. In the last row the id is a number where text is expected.
  const Case cases[] = {
      {"no session", false, "", {}, "pelmar: sign in first with: pelmar login\n"},
      {"unknown cookie",
       true,
       "not-a-session-of-this-portal",
       {},
       "pelmar: /api/servers: sign in first\nthe portal has ended this session; sign in again with: pelmar login\n"},
      {"refused with the portal's own words",
       true,
       cookie,
       {401, {}, R"({"error":"session ended by an administrator"})"},
       "pelmar: /api/servers: session ended by an administrator\n"
       "the portal has ended this session; sign in again with: pelmar login\n"},
      {"server error",
       true,
       cookie,
       {503, {}, "<html>down</html>", "text/html"},
       "pelmar: /api/servers: Service Unavailable\n"},
      {"wrong type", true, cookie, {200, {}, R"([{"id":1,"name":"x"}])"}, "pelmar: invalid portal response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saveSession) saveFor(portal->origin(), c.cookie);
    // The second half is for the wrong-type row: its status is 200, but its body is not empty, so
    // it is scripted too.
    if (c.reply.Status != 200 || !c.reply.Body.empty()) portal->script("GET", "/api/servers", c.reply);
    ProcessResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find(cookie), std::string::npos);
  }
}

// libcurl is loaded on the first portal call only: with it unreadable (a
// private mount over it), session-status still works and servers says why
// it cannot call the portal.
TEST_F(ServersCommand, LibcurlIsLoadedOnlyForPortalCalls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  saveFor(portal->origin(), cookie);
  // readlink resolves the link so that the mount covers the library file itself. With set -e a
  // failed mount ends the script, while && and || let it go on and print each command's exit
  // status.
  const std::string script = R"SH(set -eu
mount --bind /dev/null "$(readlink -f /usr/lib/x86_64-linux-gnu/libcurl.so.4)"
"$PELMAR" session-status && echo "session-status $?"
"$PELMAR" servers || echo "servers $?"
)SH";
  // Private propagation keeps the mount inside the new namespace, so the library stays usable for
  // the rest of the system.
  ProcessResult r = runProcess(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script},
      {baseEnv({"PELMAR=" + pelmarBinary(), "XDG_CONFIG_HOME=" + home.path(), "PELMAR_PORTAL=" + portal->origin()})});
  EXPECT_EQ(r.out, "session-status 0\nservers 1\n");
  // /dev/null reads as an empty file, which the loader reports as too short.
  EXPECT_EQ(r.err, "pelmar: cannot load libcurl.so.4: /lib/x86_64-linux-gnu/libcurl.so.4: file too short\n");
  EXPECT_TRUE(portal->requests().empty());
}

}  // namespace
}  // namespace pelmar::testing
