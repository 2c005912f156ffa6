/*
 * Checks what the user is told when OpenVPN fails to start. openVPNFailureReasons picks the lines
 * that give a reason out of a log text, without time stamps or repeats and within limits of number
 * and length. reportOpenVPNFailure does this for the log in a session directory, prints the
 * reasons with a prefix and returns them. Log lines can carry credentials and text chosen by the
 * server, so the tests also pin which lines stay out and how control characters are replaced.
 */
#include "helper/start_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines as OpenVPN 2.6 writes them with --log.
TEST(OpenVPNFailureReasons, PicksReasonLinesAndNeverASecret) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> want;
  };
  const std::string ts = "2026-12-15 10:43:36 ";
  // A line with a reason word is still dropped when it mentions a password or an auth-token, in
  // either letter case, so a reason can be lost but the credential beside it is not shown.
  // Carriage returns are cut off, and a last line without a line break counts.
  for (const Case& c : std::initializer_list<Case>{
           {"refused sign-in",
            ts + "TLS: Initial packet from [AF_INET]127.0.0.1:1194, sid=1a2b3c4d 5e6f7a8b\n" + ts +
                "AUTH: Received control message: AUTH_FAILED\n" + ts +
                "SIGTERM[soft,auth-failure] received, process exiting\n",
            {"AUTH: Received control message: AUTH_FAILED"}},
           {"tls and certificate",
            ts + "VERIFY ERROR: depth=0, error=unable to get local issuer certificate: CN=vpn-one.example\n" + ts +
                "OpenSSL: error:0A000086:SSL routines::certificate verify failed\n" + ts +
                "TLS Error: TLS handshake failed\n",
            {"VERIFY ERROR: depth=0, error=unable to get local issuer certificate: CN=vpn-one.example",
             "OpenSSL: error:0A000086:SSL routines::certificate verify failed", "TLS Error: TLS handshake failed"}},
           {"refused remote, repeated, once",
            ts + "read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)\r\n" + ts +
                "read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)\r\n",
            {"read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)"}},
           {"unresolvable remote",
            ts + "RESOLVE: Cannot resolve host address: vpn.invalid:1194 (Name or service not known)\n" + ts +
                "Exiting due to fatal error",
            {"RESOLVE: Cannot resolve host address: vpn.invalid:1194 (Name or service not known)",
             "Exiting due to fatal error"}},
           {"secrets never",
            ts + "PUSH: Received control message: 'PUSH_REPLY,auth-token AUTH_FAILED'\n" + ts +
                "AUTH_FAILED password GRANT1:abc\n" + ts + "Auth-token AUTH_FAILED auth-token x\n" + ts +
                "TLS Error: Password something\n",
            {}},
           {"no time stamp, other lines",
            "AUTH_FAILED,account locked\nInitialization Sequence Completed\n",
            {"AUTH_FAILED,account locked"}},
           {"empty", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openVPNFailureReasons(c.log), c.want);
  }
}

TEST(OpenVPNFailureReasons, AFewShortLinesOfTheTail) {
  std::string log;
  // Nine different reasons are logged and the first five come back, in log order, not the latest
  // five.
  for (int i = 0; i < 9; ++i)
    log += "TLS Error: attempt " + std::to_string(i) + "\n";
  EXPECT_THAT(openVPNFailureReasons(log),
              ElementsAre("TLS Error: attempt 0", "TLS Error: attempt 1", "TLS Error: attempt 2",
                          "TLS Error: attempt 3", "TLS Error: attempt 4"));
  // The line has 12 + 400 = 412 characters and is cut to 240.
  const std::string longLine = "AUTH_FAILED," + std::string(400, 'r');
  EXPECT_THAT(openVPNFailureReasons(longLine), ElementsAre(longLine.substr(0, 240)));
  // A reason followed by more than the tail's worth of other lines is out of sight.
  std::string old = "AUTH_FAILED old\n" + std::string(64 * 1024, 'x') + "\nTLS Error: new\n";
  EXPECT_THAT(openVPNFailureReasons(old), ElementsAre("TLS Error: new"));
}

TEST(ReportOpenVPNFailure, PrintsReasonsWithoutControlCharacters) {
  TempDir dir;
  std::ostringstream err;
  reportOpenVPNFailure(dir.path(), err);
  EXPECT_EQ(err.str(), "");  // no log

  // The hex escapes end at the bracket and the space because neither is a hex digit; a letter from
  // a to f in that place would become part of the escape.
  writeFile(dir / "openvpn.log",
            "2026-12-15 10:43:36 AUTH: Received control message: AUTH_FAILED,\x1b]0;owned\x07 go\n"
            "2026-12-15 10:43:36 SIGTERM[soft,auth-failure] received, process exiting\n",
            0600);
  reportOpenVPNFailure(dir.path(), err);
  // The escape and bell characters could retitle a terminal. Each becomes one replacement
  // character and the visible text between them stays.
  EXPECT_EQ(err.str(), "openvpn: AUTH: Received control message: AUTH_FAILED,\uFFFD]0;owned\uFFFD go\n");
}

// Only the log's tail is read, from the first whole line in it.
TEST(ReportOpenVPNFailure, ReadsTheTailOfALongLog) {
  TempDir dir;
  // After the old reason come the tail's length in filler and 16 more bytes, so the tail begins 16
  // bytes into the filler. That broken first line is skipped, and the old reason is out of reach.
  writeFile(dir / "openvpn.log",
            "first\nTLS Error: old\n" + std::string(kStartFailureLogTail, 'x') + "\nTLS Error: new\n", 0600);
  std::ostringstream err;
  EXPECT_THAT(reportOpenVPNFailure(dir.path(), err), ElementsAre("TLS Error: new"));
  EXPECT_EQ(err.str(), "openvpn: TLS Error: new\n");
}

}  // namespace
}  // namespace pelmar::testing
