// The bug-report bundle: every secret a user's computer holds, planted in
// every place the bundle reads (the saved files, the journal of both sides,
// OpenVPN's log, the doctor's view), and none of it in the bundle, while the
// lines around it stay.
#include "doctor/bugreport.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/time.h"
#include "support/management_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::writeFile;

// The secrets, each of another shape: the user's password (it is never
// stored, but a log line might carry it), the portal cookie, a connection
// grant, the device's private key and the management password.
const std::string kPassword = "Tr0ub4dor&3";
const std::string kCookie = "COOKIEcookieCOOKIEcookieCOOKIEcookieCOOKIE1";
const std::string kGrant = "GRANTgrantGRANTgrantGRANTgrantGRANTgrant-_2";
const std::string kKeyLine = "MHcCAQEEIBkeyKEYkeyKEYkeyKEYkeyKEYkeyKEYkeyKEYkeyoAoGCCqGSM49";
const std::string kManagement = "mgmtMGMTmgmtMGMTmgmtMGMTmgmtMGMTmgmtMGMTmg3";
// A management password whose pieces are too short for the long-run rule: only
// the saved record names it.
const std::string kShortSecret = "q7/Zx.k2/Lm.9pQ4/wR.xT7/Yu.3vB8/nM.hJ6/Kd";

const std::string kKeyBlock =
    "-----BEGIN EC PRIVATE KEY-----\n" + kKeyLine + "\nAwEHoUQDQgAE\n-----END EC PRIVATE KEY-----\n";

// Everything a careless line could hold, the secrets in every form.
std::string plantedLines() {
  return "2026-12-18T09:00:00+0000 host pelmar[42]: connect office-1 cookie=" + kCookie + " grant: " + kGrant + "\n" +
         "2026-12-18T09:00:01+0000 host pelmar[42]: login-ui password=" + kPassword + "\n" +
         "2026-12-18T09:00:02+0000 host pelmar[43]: management " + kManagement + " and " + kShortSecret + "\n" +
         "2026-12-18T09:00:03+0000 host pelmar[43]: PUSH_REPLY,route-gateway 10.8.0.1,auth-token " + kGrant + "\n" +
         "VPN tunnel to office-1 stopped (asked to stop)\n" + kKeyBlock + "<key>\n" + kKeyLine + "\n</key>\n" +
         "evil\u202Ename\n";
}

class BugReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(config().c_str(), 0700), 0);
    writeFile(config() + "/session.json",
              R"({"origin":"http://127.0.0.1:9","username":"alice","cookie":")" + kCookie + R"(","expires_at":")" +
                  formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1)) + "\"}");
    writeFile(config() + "/tunnel.json", R"({"server_id":"office-1","port":)" +
                                             std::to_string(testing::refusedLoopbackPort()) + R"(,"secret":")" +
                                             kShortSecret + "\"}");
    ASSERT_EQ(::mkdir((config() + "/profiles").c_str(), 0700), 0);
    writeFile(config() + "/profiles/office-1.ovpn", "client\n<key>\n" + kKeyBlock + "</key>\n");
    // journalctl, as the bundle runs it: its arguments and the planted lines.
    writeFile(dir / "journalctl",
              "#!/bin/sh\necho \"journalctl $*\" >>" + (dir / "journal-calls") + "\ncat " + (dir / "planted") + "\n",
              0755);
    writeFile(dir / "planted", plantedLines(), 0644);
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "run/session-old").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "run/session-new").c_str(), 0700), 0);
    writeFile(dir / "run/session-old/openvpn.log", "the older session\n");
    writeFile(dir / "run/session-new/openvpn.log", "Initialization Sequence Completed\n" + plantedLines());
    // The newer log is the newer by its time, not by its name.
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "run/session-old/openvpn.log").c_str(), times, 0), 0);
    // As on most systems, a link to the file in /usr/lib.
    writeFile(dir / "usr-lib-os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    ASSERT_EQ(::symlink((dir / "usr-lib-os-release").c_str(), (dir / "os-release").c_str()), 0);
  }
  std::string config() const { return home / "pelmar"; }
  BugReportSystem system() const {
    return BugReportSystem{.doctor = DoctorSystem{.installedProgram = dir / "absent/pelmar",
                                                  .openVPNProgram = dir / "absent/openvpn",
                                                  .sudoProgram = dir / "absent/sudo",
                                                  .markerDir = dir / "absent/marker",
                                                  .helperGroup = "pelmar-absent-group",
                                                  .resolvedSocket = dir / "absent/resolve",
                                                  .env = &env},
                           .journalProgram = dir / "journalctl",
                           .osRelease = dir / "os-release",
                           .runtimeDir = dir / "run"};
  }

  testing::TempDir home, dir;
  Clock& clock = systemClock();
  const Env env = testing::testEnv(
      clock, EnvSettings{.home = home.path(),
                         .xdgConfigHome = home.path(),
                         .portal = "http://127.0.0.1:" + std::to_string(testing::refusedLoopbackPort())});
};

TEST_F(BugReport, HoldsNoPlantedSecretAndKeepsTheLinesAroundThem) {
  const std::string text = bugReportText(system());
  for (const std::string& secret : {kPassword, kCookie, kGrant, kKeyLine, kManagement, kShortSecret}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(text, Not(HasSubstr("\u202E")));

  // What a help desk needs is still there, in its sections.
  EXPECT_THAT(text, HasSubstr("== version ==\npelmar "));
  EXPECT_THAT(text, HasSubstr("== system ==\nDebian GNU/Linux 12 (bookworm), kernel "));
  EXPECT_THAT(text, HasSubstr("== doctor ==\n\u2713 Pelmar "));
  EXPECT_THAT(text, HasSubstr("\n\u2717 The tunnel record for office-1 is stale"));
  EXPECT_THAT(text, HasSubstr("connect office-1 cookie=[redacted] grant: [redacted]\n"));
  EXPECT_THAT(text, HasSubstr("login-ui password=[redacted]\n"));
  EXPECT_THAT(text, HasSubstr("management [redacted] and [redacted]\n"));
  EXPECT_THAT(text, HasSubstr("PUSH_REPLY,route-gateway 10.8.0.1,auth-token [redacted]\n"));
  EXPECT_THAT(text, HasSubstr("VPN tunnel to office-1 stopped (asked to stop)\n"));
  EXPECT_THAT(text, HasSubstr("[a key or certificate block, left out]\n[a key or certificate block, left out]\n"
                              "evil\uFFFDname\n"));
  EXPECT_THAT(text, HasSubstr("== the last tunnel's OpenVPN log ==\n" + (dir / "run/session-new/openvpn.log") +
                              ":\nInitialization Sequence Completed\n"));
  EXPECT_THAT(text, Not(HasSubstr("the older session")));

  // Both sides of the journal, each by its own uid.
  EXPECT_EQ(testing::readFile(dir / "journal-calls"),
            "journalctl --no-pager --quiet --output=short-iso --lines 50 --identifier=pelmar _UID=" +
                std::to_string(::getuid()) +
                "\njournalctl --no-pager --quiet --output=short-iso --lines 50 --identifier=pelmar _UID=0\n");
}

TEST(BugReportRedaction, Lines) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Connected to Office (10.8.0.2) at /usr/local/bin/pelmar",
            "Connected to Office (10.8.0.2) at /usr/local/bin/pelmar"},
           {"Secret: abc, token = 'x y'", "Secret: [redacted], token = '[redacted] y'"},
           {"fingerprint 0123456789abcdef0123456789abcdef", "fingerprint [redacted]"},
           {"a short 19-character aaaaaaaaaaaaaaaaaaa run", "a short 19-character aaaaaaaaaaaaaaaaaaa run"},
           {"known q7/Zx twice q7/Zx.", "known [redacted] twice [redacted]."},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactLine(c.in, {"q7/Zx"}), c.want);
  }
}

// Through the built program: the bundle goes to a new private file and the
// command says where; an existing file is never overwritten.
TEST_F(BugReport, WritesANewPrivateFile) {
  const std::vector<std::string> envVars = testing::baseEnv(
      {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path(), "PELMAR_PORTAL=" + *env.settings().portal});
  const std::string file = dir / "report.txt";
  auto r = testing::runProcess(testing::pelmarBinary(), {"bugreport", file}, {.env = envVars});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + file + "; it holds no password, cookie, grant or key: send it to your administrator\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = testing::readFile(file);
  EXPECT_THAT(text, HasSubstr("== doctor =="));
  EXPECT_THAT(text, Not(HasSubstr(kCookie)));
  EXPECT_THAT(text, Not(HasSubstr(kShortSecret)));

  r = testing::runProcess(testing::pelmarBinary(), {"bugreport", file}, {.env = envVars});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pelmar: " + file + " already exists; name another file\n");
  EXPECT_EQ(testing::readFile(file), text);
}

}  // namespace
}  // namespace pelmar
