// The development portal is what the client's tests stand on: check that it
// speaks the interface the client expects.

#include "devportal.h"

#include <gtest/gtest.h>

#include "base/patterns.h"
#include "portal/api.h"
#include "portal/records.h"
#include "portal/set_cookie.h"
#include "portal_fixture.h"
#include "totp.h"

namespace pelmar::testing {
namespace {

// Codes are strings because leading zeros count: the eight-digit vector 07081804 is cut to
// "081804", not 81804.
TEST(Totp, MatchesTheReferenceVectors) {
  const std::string secret = "12345678901234567890";
  // RFC 6238's SHA-1 vectors, cut to six digits.
  EXPECT_EQ(devportal::totpCode(secret, Time(std::chrono::seconds(59))), "287082");
  EXPECT_EQ(devportal::totpCode(secret, Time(std::chrono::seconds(1111111109))), "081804");
  EXPECT_EQ(devportal::totpCode(secret, Time(std::chrono::seconds(2000000000))), "279037");
  // A step lasts 30 s. This time lies 29 s into step 37037036, so 30 s later is the next step,
  // where the code is still accepted, and 90 s later is three steps on, where it is not.
  Time at(std::chrono::seconds(1111111109));
  EXPECT_TRUE(devportal::totpAccepts(secret, "081804", at + std::chrono::seconds(30)));
  EXPECT_FALSE(devportal::totpAccepts(secret, "081804", at + std::chrono::seconds(90)));
  // Both encoders leave out the padding: standard base32 would add six equals signs here and
  // base64url one. The two bytes below give the 6-bit values 62, 63 and 60, which covers both
  // characters in which the URL alphabet differs from plain base64.
  EXPECT_EQ(devportal::base32("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(devportal::base64url("\xfb\xff"), "-_8");
}

// Each answered request is told once, with the status it got, scripted or not.
TEST(DevPortalLog, TellsEveryAnsweredRequestWithItsStatus) {
  // The callback holds a reference to this list, so it is declared before the portal and outlives
  // it. It is read only after stop(), when no request is being answered any more.
  std::vector<std::string> lines;
  auto options = portalOptions();
  options.OnAnswered = [&lines](const std::string& line) { lines.push_back(line); };
  auto portal = devportal::DevPortal::start(options);
  ASSERT_TRUE(portal) << portal.error().text();
  (*portal)->script("POST", "/api/devices/3/grant", {403, {}, R"({"error":"device is revoked"})"});
  const std::string origin = (*portal)->origin();
  EXPECT_FALSE(apiCall(origin, "", "GET", "/api/servers", {}, {}, systemClock()).ok());
  EXPECT_FALSE(
      apiCall(origin, "", "POST", "/api/devices/3/grant", ApiBody::json(EmptyObject{}), {}, systemClock()).ok());
  EXPECT_FALSE(apiCall(origin, "", "GET", "/nowhere", {}, {}, systemClock()).ok());
  (*portal)->stop();
  // The 403 is scripted, while the 401 for a missing session and the 404 for an unknown path are
  // the portal's own. All three must appear, in the order of the calls.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"GET /api/servers 401", "POST /api/devices/3/grant 403", "GET /nowhere 404"}));
}

TEST(DevPortalLogin, AcceptsTheAuthenticatorCodeAndSetsASessionCookie) {
  auto options = portalOptions();
  // Without the fixed code, sign-in depends on the code derived from the account's secret. One of
  // the refused rows tries 123456 to show that it no longer opens anything.
  options.FixedCode.reset();
  options.Accounts.push_back({"root-admin", "admin-pw", "admin", "12345678901234567890"});
  auto portal = devportal::DevPortal::start(options);
  ASSERT_TRUE(portal) << portal.error().text();
  const std::string origin = (*portal)->origin();
  // Computed once and used for every request below. If a 30 s step ends in between, the code of
  // the step before is still accepted.
  const std::string code = devportal::totpCode("12345678901234567890", std::chrono::system_clock::now());
  // The secret is handed out in base32, the form authenticator apps take: 20 bytes are 160 bits,
  // which make 32 characters of 5 bits.
  EXPECT_EQ((*portal)->totpSecret("root-admin"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

  struct Case {
    SignInRequest body;
    const char* error;
  };
  // A wrong password, a wrong code and an unknown user all get the same text, so the reply does
  // not tell which part was wrong. Two rows carry the valid code, and the sign-in after the loop
  // uses it again, so a refused attempt does not use the code up.
  const Case refused[] = {
      {{Secret(code), Secret("wrong"), "root-admin"}, "/api/login: invalid username, password or authenticator code"},
      {{Secret("000000"), Secret("admin-pw"), "root-admin"},
       "/api/login: invalid username, password or authenticator code"},
      {{Secret("123456"), Secret("admin-pw"), "root-admin"},
       "/api/login: invalid username, password or authenticator code"},
      {{Secret(code), Secret("admin-pw"), "nobody"}, "/api/login: invalid username, password or authenticator code"},
  };
  for (const Case& c : refused) {
    ApiReply r = apiCall(origin, "", "POST", "/api/login", ApiBody::json(c.body), {}, systemClock());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), c.error);
    EXPECT_EQ(r.response->Status, 401);
  }

  SignInReply reply;
  ApiReply r = apiCall(origin, "", "POST", "/api/login",
                       ApiBody::json(SignInRequest{Secret(code), Secret("admin-pw"), "root-admin"}), decodeInto(reply),
                       systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(reply.Username, "root-admin");
  EXPECT_EQ(reply.Role, "admin");
  auto cookies = replyCookies(*r.response);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].Name, "swf_session");
  EXPECT_TRUE(fullMatch(patterns().helperSessionToken, cookies[0].Value.view())) << cookies[0].Value.view();

  // The cookie opens the portal until sign-out.
  EXPECT_TRUE(apiCall(origin, cookies[0].Value.view(), "GET", "/api/servers", {}, {}, systemClock()).ok());
  EXPECT_TRUE(
      apiCall(origin, cookies[0].Value.view(), "POST", "/api/logout", ApiBody::json(EmptyObject{}), {}, systemClock())
          .ok());
  // The same cookie as before, now ended by the sign-out. The second line of the error appears
  // because this call sent a cookie; the refused sign-ins above are 401 as well, but sent none and
  // got a single line.
  ApiReply after = apiCall(origin, cookies[0].Value.view(), "GET", "/api/servers", {}, {}, systemClock());
  ASSERT_TRUE(after.error.has_value());
  EXPECT_EQ(after.error->text(),
            "/api/servers: sign in first\n"
            "the portal has ended this session; sign in again with: pelmar login");
}

using DevPortalDevices = PortalTest;

// Follows one device through its life: enrolled, granted, hidden from another account, set to
// pending, missing for a while and finally revoked. The steps build on each other, and the first
// grant is kept to see when the portal stops honouring it.
TEST_F(DevPortalDevices, EnrolGrantLookupAndRevoke) {
  const std::string origin = portal->origin();
  IssuedDevice issued;
  ApiReply r = apiCall(origin, cookie, "POST", "/api/devices", ApiBody::json(DeviceRequest{"laptop", "vpn-two"}),
                       decodeInto(issued), systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  // The first device of a new portal gets the id 1, and the paths below rely on that.
  EXPECT_EQ(issued.ID, 1);
  EXPECT_EQ(issued.ServerID, "vpn-two");
  EXPECT_NE(issued.Profile.view().find("remote vpn2.example 443\n"), std::string::npos);
  EXPECT_NE(issued.Profile.view().find("verify-x509-name vpn-two.example name\n"), std::string::npos);
  // Checks position as well as content: the device line must stand directly before the ca block.
  EXPECT_NE(issued.Profile.view().find("\n# Device: device-1\n<ca>\n"), std::string::npos);

  ConnectionGrant grant;
  r = apiCall(origin, cookie, "POST", "/api/devices/1/grant", ApiBody::json(EmptyObject{}), decodeInto(grant),
              systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_TRUE(fullMatch(patterns().helperGrant, grant.Grant.str())) << grant.Grant.str();
  EXPECT_EQ(grant.DeviceID, 1);
  EXPECT_EQ(grant.ServerID, "vpn-two");
  // The margin of 60 s means that the grant cannot run out during the test, so later refusals by
  // checkGrant come from the device's state.
  EXPECT_GT(grant.ExpiresAt, std::chrono::system_clock::now() + std::chrono::seconds(60));
  // checkGrant asks the portal directly, without a request, whether it would honour the grant and
  // for whom.
  auto checked = portal->checkGrant(grant.Grant.view());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->Username, "alice");

  // Another account does not see the device.
  auto bob = portal->createSession("bob");
  ASSERT_TRUE(bob);
  OwnedDevice owned;
  struct Case {
    std::string cookie, method, path, error;
  };
  // A device of another account gets the same answer as one that does not exist, so ids reveal
  // nothing. The id of twenty nines is larger than any 64-bit integer and must also end as not
  // found. The last row differs: its empty object lacks the label and server_id of a device
  // request.
  const Case notFound[] = {
      {*bob, "GET", "/api/my/devices/1", "/api/my/devices/1: device not found"},
      {*bob, "POST", "/api/devices/1/grant", "/api/devices/1/grant: device not found"},
      {*bob, "POST", "/api/my/devices/1/revoke", "/api/my/devices/1/revoke: device not found"},
      {cookie, "GET", "/api/my/devices/2", "/api/my/devices/2: device not found"},
      {cookie, "GET", "/api/my/devices/99999999999999999999", "/api/my/devices/99999999999999999999: device not found"},
      {cookie, "POST", "/api/devices", "/api/devices: invalid device request"},
  };
  for (const Case& c : notFound) {
    SCOPED_TRACE(c.path);
    // Every row sends an empty JSON object, the GET rows too; the portal's answer to those depends
    // on the path alone.
    ApiReply nf = apiCall(origin, c.cookie, c.method, c.path, ApiBody::json(EmptyObject{}), {}, systemClock());
    ASSERT_TRUE(nf.error.has_value());
    EXPECT_EQ(nf.error->text(), c.error);
  }

  r = apiCall(origin, cookie, "GET", "/api/my/devices/1", {}, decodeInto(owned), systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  // Still active, so bob's attempt to revoke it had no effect.
  EXPECT_EQ(encodeJson(owned), R"({"id":1,"server_id":"vpn-two","status":"active"})");
  portal->setDeviceStatus(1, "pending");
  r = apiCall(origin, cookie, "GET", "/api/my/devices/1", {}, decodeInto(owned), systemClock());
  EXPECT_EQ(owned.Status, "pending");
  // The grant has not expired, yet it is refused: the device's status is looked at when the grant
  // is checked, not only when it is issued.
  EXPECT_FALSE(portal->checkGrant(grant.Grant.view()).has_value());
  // Set back to active first, so that the 404 that follows can only come from the missing mark.
  // The mark is removed afterwards because the revocation has to find the device.
  portal->setDeviceStatus(1, "active");
  portal->setDeviceMissing(1, true);
  r = apiCall(origin, cookie, "GET", "/api/my/devices/1", {}, {}, systemClock());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.response->Status, 404);
  portal->setDeviceMissing(1, false);

  DeviceRevocation revoked;
  r = apiCall(origin, cookie, "POST", "/api/my/devices/1/revoke", ApiBody::json(EmptyObject{}), decodeInto(revoked),
              systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_TRUE(revoked.Revoked);
  // Revoking the device also ends the grant issued before it.
  EXPECT_FALSE(portal->checkGrant(grant.Grant.view()).has_value());
  r = apiCall(origin, cookie, "POST", "/api/devices/1/grant", ApiBody::json(EmptyObject{}), {}, systemClock());
  ASSERT_TRUE(r.error.has_value());
  // The owner is told that the device is revoked, not that it is not found, so a client can tell
  // the two apart.
  EXPECT_EQ(r.error->text(), "/api/devices/1/grant: device is revoked");
}

}  // namespace
}  // namespace pelmar::testing
