/*
 * Follows a privileged VPN request through the checks it meets, stage by stage: the bounded read
 * from a descriptor, the decoding of the JSON, the comparison of the portal origin, and the
 * comparison of the profile with the request and the server catalog. The read is fed through a
 * real pipe; the verifying stages start from a sound request in which a case changes one thing, so
 * the error text shows which rule refused it. Results are compared as "ok" or the exact error
 * text, so a reworded message fails here.
 */
#include "helper/request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/build_config.h"
#include "base/json.h"
#include "profile/profile_fixtures.h"
#include "support/fake_clock.h"

namespace pelmar::testing {
namespace {

// Feeds the bytes through a pipe from a writer thread and reads them as the
// helper does. keepOpen leaves the write end open (a caller that never sends
// end of file); the fake clock's deadlines have passed already, so that case
// ends at once.
std::string readRequest(size_t size, bool keepOpen = false) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  // Writing needs a thread of its own because a pipe holds a limited amount, by default 64 KiB on
  // Linux: 135169 bytes written from the reading thread would block before anything was read.
  std::thread writer([&] {
    const std::string bytes(size, 'x');
    // The reader stops early on an oversized request: a closed pipe is EPIPE, not a signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    size_t done = 0;
    // A write may take fewer bytes than asked, so done marks where the next one resumes; the -1 of
    // a closed pipe ends the loop.
    while (done < bytes.size()) {
      const ssize_t n = ::write(p[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (!keepOpen) ::close(p[1]);
  });
  FakeClock fake{FakeClock::Deadlines::Passed};
  // Both branches must have the common type Clock&, hence the cast. The real clock serves the
  // cases that reach end of file by themselves.
  Clock& clock = keepOpen ? static_cast<Clock&>(fake) : systemClock();
  auto r = readPrivilegedVPNRequestWithin(p[0], kHelperRequestDeadline, clock);
  ::close(p[0]);
  // The read end is closed before this join, so a writer blocked on a full pipe gets its error and
  // returns; joining first could wait for ever.
  writer.join();
  if (keepOpen) ::close(p[1]);
  if (!r) return r.error().text();
  return "read " + std::to_string(r->view().size());
}

// 135168 bytes (132 * 1024) is the largest size accepted, and one more is refused. Zero bytes are
// a successful read; the decoder is what refuses an empty request. The last case sends two bytes
// and no end of file, so only the deadline can end it.
TEST(ReadPrivilegedVPNRequest, CapsTheSizeAndBoundsTheWait) {
  EXPECT_EQ(readRequest(0), "read 0");
  EXPECT_EQ(readRequest(135168), "read 135168");
  EXPECT_EQ(readRequest(135169), "invalid privileged VPN request size");
  EXPECT_EQ(readRequest(2, true), "privileged VPN request timed out");
}

// The values are pasted in without JSON escaping, so they must hold no quotes or backslashes. The
// one-letter fillers in the other fields pass because decoding does not judge those fields.
std::string requestJson(std::string_view username, std::string_view grant) {
  return R"({"profile":"p","username":")" + std::string(username) + R"(","grant":")" + std::string(grant) +
         R"(","portal_origin":"o","cookie":"c","server_id":"s","device_id":1})";
}

TEST(DecodePrivilegedRequest, ChecksShapeUserNameAndGrant) {
  // Forty-three characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits each,
  // rounded up. The cases with 42 and 44 characters mark both sides of that length.
  const std::string grant(43, 'G');
  struct Case {
    std::string bytes;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {requestJson("alice", grant), true},
           {requestJson("al.ice-_9", grant.substr(0, 42) + "-"), true},
           {"", false},
           {"[]", false},
           {"{}", false},  // an empty user name fails its pattern
           {requestJson("Alice", grant), false},
           {requestJson("al", grant), false},
           {requestJson("alice", grant.substr(0, 42)), false},
           {requestJson("alice", grant + "G"), false},
           {requestJson("alice", grant.substr(0, 42) + "="), false},
           {requestJson("alice", grant) + "{}", false},
           {R"({"username":"alice","grant":")" + grant + R"(","device_id":"1"})", false},
       }) {
    SCOPED_TRACE(c.bytes);
    PrivilegedProfileRequest r;
    auto got = decodePrivilegedRequest(c.bytes, r);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.ok ? "ok" : "invalid privileged VPN request");
  }
}

// No form is normalised: a trailing slash, a spelled-out port or other letter case makes a
// different origin. allowLocal adds the numeric loopback address but not the name localhost, and
// the approved origin passes with either setting.
TEST(PrivilegedOriginAllowed, ComparesByteForByte) {
  const std::string approved = approvedPortalOrigin;
  struct Case {
    std::string origin;
    bool allowLocal;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {approved, false, true},
           {approved, true, true},
           {approved + "/", false, false},
           {approved + "/", true, false},
           {approved + ":443", true, false},
           {"http://127.0.0.1:8080", false, false},
           {"http://127.0.0.1:8080", true, true},
           {"http://127.0.0.1:8080/", true, false},
           {"http://localhost:8080", true, false},
           {"HTTP://127.0.0.1:8080", true, false},
       }) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(privilegedOriginAllowed(c.origin, c.allowLocal), c.want);
  }
}

// A request for goodProfile (device-7) that passes every rule before the portal.
void fillGood(PrivilegedProfileRequest& r) {
  r.Profile = Secret(goodProfile());
  r.Username = "alice";
  r.Grant = Secret(std::string(43, 'g'));
  r.PortalOrigin = approvedPortalOrigin;
  r.Cookie = Secret(std::string(43, 'c'));
  r.ServerID = "vpn-one";
  r.DeviceID = 7;
}

TEST(VerifyPrivilegedProfile, RefusesBeforeAnyPortalCall) {
  struct Case {
    const char* name;
    std::function<void(PrivilegedProfileRequest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"origin", [](auto& r) { r.PortalOrigin = "http://127.0.0.1:8080"; },
       "privileged VPN request uses an unapproved portal"},
      {"device 0", [](auto& r) { r.DeviceID = 0; }, "invalid privileged VPN identity"},
      {"device -7", [](auto& r) { r.DeviceID = -7; }, "invalid privileged VPN identity"},
      {"cookie of 42", [](auto& r) { r.Cookie = Secret(r.Cookie.view().substr(0, 42)); },
       "invalid privileged VPN identity"},
      {"server with a capital", [](auto& r) { r.ServerID = "Vpn-one"; }, "invalid privileged VPN identity"},
      {"profile", [](auto& r) { r.Profile = Secret(withLine(r.Profile.str(), 2, "dev tap")); },
       "unsupported profile directive at line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivilegedProfileRequest r;
    // Each case starts from a fresh sound request, so one case's change cannot carry over into the
    // next.
    fillGood(r);
    c.change(r);
    // The approved origin does not resolve here: a portal call would fail differently.
    auto got = verifyPrivilegedProfile(r, false, systemClock());
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want);
  }
}

TEST(VerifyProfileAgainstCatalog, MatchesTheCatalogAndTheDeviceLine) {
  const std::vector<ProfileTrustEntry> trust{
      {"vpn-one", std::string(kRemote), kPort, std::string(kServerName), testCA().fingerprint()}};
  struct Case {
    const char* name;
    std::function<void(PrivilegedProfileRequest&)> change;
    std::vector<ProfileTrustEntry> trust;
    std::string want;
  };
  const Case cases[] = {
      {"sound", [](auto&) {}, trust, "ok"},
      {"device 70 named, 7 asked",
       [](auto& r) {
         // 70 begins with the digit 7, so a comparison of the device number by prefix would
         // wrongly accept this profile for device 7.
         auto seventy = testCA().issueProfile({std::string(kRemote), kPort, std::string(kServerName), 70, {}});
         // A fatal assertion here leaves only the lambda. The case would then go on with the
         // unchanged profile and fail again at the comparison of the error text.
         ASSERT_TRUE(seventy) << seventy.error().text();
         r.Profile = Secret(*seventy);
       },
       trust, "privileged VPN device identity changed"},
      {"another device asked", [](auto& r) { r.DeviceID = 8; }, trust, "privileged VPN device identity changed"},
      {"other server", [](auto& r) { r.ServerID = "vpn-two"; }, trust,
       "profile is not issued for an approved Pelmar server"},
      {"empty catalog", [](auto&) {}, {}, "profile is not issued for an approved Pelmar server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivilegedProfileRequest r;
    fillGood(r);
    c.change(r);
    // Every case's profile must pass this parse, so that a refusal further down comes from the
    // comparison with the catalog and the request.
    auto checked = validateProfile(r.Profile.view(), std::chrono::system_clock::now());
    ASSERT_TRUE(checked) << checked.error().text();
    auto got = verifyProfileAgainstCatalog(c.trust, r, *checked);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace pelmar::testing
