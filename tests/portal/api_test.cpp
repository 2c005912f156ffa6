/*
 * Runs the portal client against a scripted portal in the test's own process and checks both ends
 * of each exchange: what the portal received, and what the caller got back. The first tests call
 * apiCall directly, for request building, decoding, errors, transport failures and the deadline;
 * later ones go through the endpoint functions and check that they pass on apiCall's text and add
 * a code. The fixture supplies a running portal and a signed-in cookie. A test scripts a reply
 * first, then calls, then reads requests(), a list that grows until it is cleared. Two tests at
 * the end need no portal and check the cookie parser and the reason phrases alone.
 */
#include "portal/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "portal/endpoints.h"
#include "portal/records.h"
#include "portal/set_cookie.h"
#include "portal_fixture.h"
#include "support/fake_clock.h"
#include "support/management_server.h"
#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using ApiTest = PortalTest;

// The reply is the portal's own, not a scripted one. Decoding it and encoding it again compares
// the whole list in one string, so a lost field or a changed order shows up too.
TEST_F(ApiTest, GetSendsCookieButNoBodyOrContentType) {
  std::vector<ServerChoice> servers;
  ApiReply r = apiCall(portal->origin(), cookie, "GET", "/api/servers", {}, decodeInto(servers), systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.response->Status, 200);
  EXPECT_EQ(encodeJson(servers), R"([{"id":"vpn-one","name":"VPN One"},{"id":"vpn-two","name":"VPN Two"}])");
  auto reqs = portal->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Body, "");
  // header() gives nullopt for a header that was not sent, which is not the same as one sent with
  // an empty value.
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].header("Cookie"), "swf_session=" + cookie);
}

// An empty cookie argument means that no Cookie header is sent at all. The two swf_session
// cookies, one empty and one set, must both come back in the order received, because a caller that
// wants the last one depends on it.
TEST_F(ApiTest, SignInSendsJsonWithoutCookieAndReturnsSetCookiesInOrder) {
  portal->script("POST", "/api/login",
                 {200,
                  {{"Set-Cookie", "swf_session=; Path=/"},
                   {"Set-Cookie", "other=1"},
                   {"Set-Cookie", "swf_session=second; Path=/; HttpOnly"}},
                  R"({"username":"alice","role":"user"})"});
  ApiReply r = apiCall(portal->origin(), "", "POST", "/api/login",
                       ApiBody::json(SignInRequest{Secret("123456"), Secret("alice-pw"), "alice"}), {}, systemClock());
  ASSERT_TRUE(r.ok()) << r.error->text();
  auto reqs = portal->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared byte for byte, so the order of the keys is part of the check: code,
  // password, username.
  EXPECT_EQ(reqs[0].Body, R"({"code":"123456","password":"alice-pw","username":"alice"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Cookie"), std::nullopt);
  auto cookies = replyCookies(*r.response);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].Name + "=" + cookies[0].Value.str(), "swf_session=");
  EXPECT_EQ(cookies[1].Name + "=" + cookies[1].Value.str(), "other=1");
  EXPECT_EQ(cookies[2].Name + "=" + cookies[2].Value.str(), "swf_session=second");
}

// One row per reply shape of the failure table: the error text (empty for
// success) and the status that comes back with it. Nothing is ever followed.
TEST_F(ApiTest, RepliesMapToErrorsAndStatus) {
  // The cap counts the bytes of the body, quotes included. The first string is cap - 2 letters and
  // two quotes, exactly the cap, and decodes to cap - 2 characters; the second has two bytes too
  // many.
  const std::string atCap = "\"" + std::string(kPortalBodyCap - 2, 'x') + "\"";
  const std::string overCap = "\"" + std::string(kPortalBodyCap, 'x') + "\"";
  struct Case {
    const char* name;
    devportal::ScriptedReply reply;
    // Chooses between decodeInto(out) and an empty ApiOutput. The body of a successful reply
    // matters only when there is an output to fill, which is why 204 and the body over the cap
    // each appear with both settings.
    bool withOutput;
    const char* error;
    size_t outputSize;
  };
  // A status outside the 2xx range gives the path, a colon and the portal's error text. If the
  // body has no usable error string, the reason phrase takes its place: {"error":5} with status
  // 400 gives "Bad Request", and 599, which has no phrase, leaves nothing after the colon. A 2xx
  // reply fails only when an output was asked for and the body does not decode into it.
  const Case cases[] = {
      {"302 not followed", {302, {{"Location", "/api/servers"}}, ""}, true, "/api/x: Found", 0},
      {"302 with an error text",
       {302, {{"Location", "/api/servers"}}, R"({"error":"moved"})"},
       true,
       "/api/x: moved",
       0},
      {"404 with an error text", {404, {}, R"({"error":"device not found"})"}, true, "/api/x: device not found", 0},
      {"500 with HTML", {500, {}, "<html><b>oops</b></html>", "text/html"}, true, "/api/x: Internal Server Error", 0},
      {"error text of the wrong type", {400, {}, R"({"error":5})"}, false, "/api/x: Bad Request", 0},
      {"code without a reason phrase", {599, {}, ""}, true, "/api/x: ", 0},
      {"204 with output", {204, {}, ""}, true, "invalid portal response", 0},
      {"204 without output", {204, {}, ""}, false, "", 0},
      {"200 malformed JSON", {200, {}, "{"}, true, "invalid portal response", 0},
      {"200 wrong type", {200, {}, R"({"id":5})"}, true, "invalid portal response", 0},
      {"200 trailing data", {200, {}, R"("a" "b")"}, true, "invalid portal response", 0},
      {"200 null leaves the output empty", {200, {}, "null"}, true, "", 0},
      {"200 body of exactly the cap", {200, {}, atCap}, true, "", kPortalBodyCap - 2},
      {"200 body over the cap", {200, {}, overCap}, true, "invalid portal response", 0},
      {"200 body over the cap, not examined", {200, {}, overCap}, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied for each case; without this the count of one at the end of the loop would
    // hold for the first case only.
    portal->clearRequests();
    portal->script("GET", "/api/x", c.reply);
    // A fresh string for each case, so that a size of 0 cannot be hidden by text an earlier case
    // decoded.
    std::string out;
    ApiReply r = apiCall(portal->origin(), cookie, "GET", "/api/x", {}, c.withOutput ? decodeInto(out) : ApiOutput{},
                         systemClock());
    // A reply that counts as an error still carries its response, so callers can read the status
    // next to the error.
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->Status, c.reply.Status);
    EXPECT_EQ(r.error ? r.error->text() : "", c.error);
    EXPECT_EQ(out.size(), c.outputSize);
    // Only the one request reached the portal: a Location is never followed.
    EXPECT_EQ(portal->requests().size(), 1u);
  }
}

// The lookup uses "location" where the reply said "Location": values() ignores case. The call has
// neither body nor output, so the failure comes from the status alone.
TEST_F(ApiTest, ReplyHeadersComeBackWithAFailure) {
  portal->script("GET", "/api/x", {302, {{"Location", "https://elsewhere.example/"}}, ""});
  ApiReply r = apiCall(portal->origin(), cookie, "GET", "/api/x", {}, {}, systemClock());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->values("location"), std::vector<std::string>{"https://elsewhere.example/"});
}

// Here the response is absent, unlike a failure the portal answered. The cases cover the method,
// the scheme, the host name and the cookie; the one with CR LF in the cookie would otherwise put a
// second header line into the request.
TEST_F(ApiTest, RequestsThatCannotBeBuiltAreRefusedBeforeSending) {
  struct Case {
    std::string origin, cookie, method, error;
  };
  const std::string origin = portal->origin();
  // The messages have two sources. The method, URL and cookie checks give an "invalid ..." text,
  // while the ftp case gets as far as libcurl and comes back in the form of a transport failure:
  // method, URL, cause.
  const Case cases[] = {
      {origin, cookie, "G T", "invalid HTTP method \"G T\""},
      {origin, cookie, "", "invalid HTTP method \"\""},
      {"ftp://127.0.0.1:1", cookie, "GET",
       "GET ftp://127.0.0.1:1/api/x: Protocol \"ftp\" not supported or disabled in libcurl"},
      {"http://exa mple", cookie, "GET", "invalid portal URL \"http://exa mple/api/x\": Bad hostname"},
      {origin, "abc\r\nX-Injected: 1", "GET", "invalid session cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    ApiReply r = apiCall(c.origin, c.cookie, c.method, "/api/x", {}, {}, systemClock());
    EXPECT_FALSE(r.response.has_value());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), c.error);
  }
  // Three of the cases name the running portal's real origin, so an empty log shows that they were
  // stopped before sending and not merely lost on the way.
  EXPECT_TRUE(portal->requests().empty());
}

TEST_F(ApiTest, TransportFailureNamesMethodUrlAndCause) {
  // The portal must be running for the fixture but gone for the call. Stopping it leaves a port on
  // which nothing listens, so the connection is refused at once instead of running into the
  // deadline.
  const std::string origin = portal->origin();
  portal->stop();
  ApiReply r = apiCall(origin, cookie, "POST", "/api/logout", ApiBody::json(EmptyObject{}), {}, systemClock());
  EXPECT_FALSE(r.response.has_value());
  ASSERT_TRUE(r.error.has_value());
  // The cause is the client library's own text, which carries a timing.
  const std::string port = std::to_string(portal->port());
  // MatchesRegex has to match the whole text, not a part of it. The two endings allow for
  // different wordings of the same cause in libcurl.
  EXPECT_THAT(r.error->text(),
              MatchesRegex("POST " + origin + "/api/logout: Failed to connect to 127\\.0\\.0\\.1 port " + port +
                           " after [0-9]+ ms: (Couldn't connect to server|Connection refused)"));
}

// The sign-in body holds the password and code: a proxy named in the
// environment must never see it on its way to our own machine.
TEST_F(ApiTest, LoopbackOriginsNeverGoThroughAProxy) {
  // The proxy address points at a port that refuses connections. A request sent through it would
  // fail, so a successful reply proves that the proxy was passed over.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(refusedLoopbackPort());
  ScopedEnv httpProxy("http_proxy", proxy.c_str());
  ScopedEnv allProxy("ALL_PROXY", proxy.c_str());
  // Both spellings of the exemption list are given no value, so the test cannot pass merely
  // because the surrounding environment already exempts loopback hosts.
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  const std::string port = std::to_string(portal->port());
  // The address and the name are tried separately, since a rule that compares only the numeric
  // address would miss localhost.
  for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    SCOPED_TRACE(origin);
    portal->clearRequests();
    ApiReply r =
        apiCall(origin, "", "POST", "/api/login",
                ApiBody::json(SignInRequest{Secret("123456"), Secret("alice-pw"), "alice"}), {}, systemClock());
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(portal->requests().size(), 1u);
  }
}

// Three stages on one session: lists that decode, a cookie the portal does not know, and a list
// with a field of the wrong type. The scripted trust list comes last because it replaces the
// portal's own answer for that path.
TEST_F(ApiTest, EndpointWrappersDecodeTheLists) {
  ClientSession session{portal->origin(), "alice", Secret(cookie),
                        std::chrono::system_clock::now() + std::chrono::hours(1)};
  auto servers = listServers(session, systemClock());
  ASSERT_TRUE(servers) << servers.error().text();
  EXPECT_EQ(encodeJson(*servers), R"([{"id":"vpn-one","name":"VPN One"},{"id":"vpn-two","name":"VPN Two"}])");
  auto trust = profileTrust(session, systemClock());
  ASSERT_TRUE(trust) << trust.error().text();
  const std::string fp = portal->vpnCA().fingerprint();
  EXPECT_EQ(
      encodeJson(*trust),
      R"([{"id":"vpn-one","remote":"127.0.0.1","port":1194,"server_cn":"vpn-one.example","ca_fingerprint":")" + fp +
          R"("},{"id":"vpn-two","remote":"vpn2.example","port":443,"server_cn":"vpn-two.example","ca_fingerprint":")" +
          fp + R"("}])");

  // An unknown cookie gets a 401. Because the call did send a session, the error has a second line
  // that tells the user to sign in again.
  session.Cookie = Secret("unknown");
  auto refused = listServers(session, systemClock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "/api/servers: sign in first\n"
            "the portal has ended this session; sign in again with: pelmar login");
  // The port is the string "1194" where a number is expected. One bad field makes the whole list
  // fail; the caller gets no partial result.
  portal->script("GET", "/api/servers/profile-trust", {200, {}, R"([{"id":"vpn-one","port":"1194"}])"});
  session.Cookie = Secret(cookie);
  auto badTrust = profileTrust(session, systemClock());
  ASSERT_FALSE(badTrust);
  EXPECT_EQ(badTrust.error().text(), "invalid portal response");
}

// Each endpoint function: the method, path and body it sends, and how a
// refusal reaches its caller: the text apiCall made, and a code in place of
// the status.
struct EndpointRow {
  const char* name;
  std::string method;
  // Serves twice: as the path the portal must receive and as the prefix of the expected error
  // text.
  std::string path;
  std::string body;  // what the portal receives; empty for a GET
  // Returns the error alone, so that functions with different result types fit one signature;
  // nullopt means that the call succeeded.
  std::function<std::optional<PortalError>(const ClientSession&)> call;
};

// Drops the value of a result and keeps its error, which lets each row wrap its endpoint whatever
// type that returns.
template <class T>
std::optional<PortalError> errorIn(const PortalResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::vector<EndpointRow> endpointRows() {
  // This is a reference to the clock that systemClock() returns, not a local object. The rows
  // capture it by reference and are called after this function has returned, so a clock created
  // here would be left dangling.
  Clock& clock = systemClock();
  return {
      {"signIn", "POST", "/api/login", R"({"code":"1","password":"pw","username":"alice"})",
       [&clock](const ClientSession& s) {
         return errorIn(signIn(s.Origin, SignInRequest{Secret("1"), Secret("pw"), "alice"}, clock));
       }},
      {"signOutSession", "POST", "/api/logout", "{}",
       [&clock](const ClientSession& s) { return errorIn(signOutSession(s, clock)); }},
      {"listServers", "GET", "/api/servers", "",
       [&clock](const ClientSession& s) { return errorIn(listServers(s, clock)); }},
      {"confirmSession", "GET", "/api/servers", "",
       [&clock](const ClientSession& s) { return errorIn(confirmSession(s, clock)); }},
      {"profileTrust", "GET", "/api/servers/profile-trust", "",
       [&clock](const ClientSession& s) { return errorIn(profileTrust(s, clock)); }},
      {"enrolDevice", "POST", "/api/devices", R"({"label":"desk","server_id":"vpn-one"})",
       [&clock](const ClientSession& s) {
         return errorIn(enrolDevice(s, DeviceRequest{"desk", "vpn-one"}, clock));
       }},
      {"ownedDeviceRecord", "GET", "/api/my/devices/7", "",
       [&clock](const ClientSession& s) { return errorIn(ownedDeviceRecord(s, 7, clock)); }},
      {"revokeDevice", "POST", "/api/my/devices/7/revoke", "{}",
       [&clock](const ClientSession& s) { return errorIn(revokeDevice(s, 7, clock)); }},
      {"requestGrant", "POST", "/api/devices/7/grant", "{}",
       [&clock](const ClientSession& s) { return errorIn(requestGrant(s, 7, clock)); }},
  };
}

// Each of the nine rows meets each of the five replies, 45 calls in all. A new endpoint function
// needs only a new row to be held to the same rules.
TEST_F(ApiTest, EndpointsCarryTheStatusesCallersActOnAsCodes) {
  const ClientSession session{portal->origin(), "alice", Secret(cookie),
                              std::chrono::system_clock::now() + std::chrono::hours(1)};
  const struct {
    int status;
    std::string body;
    // With an empty body this is the reason phrase of the status, as for 500 and 302 here.
    std::string text;  // after "<path>: "
    PortalErrorCode code;
  } replies[] = {
      {401, R"({"error":"sign in first"})", "sign in first", PortalErrorCode::kUnauthorized},
      {403, R"({"error":"device is revoked"})", "device is revoked", PortalErrorCode::kForbidden},
      {404, R"({"error":"device not found"})", "device not found", PortalErrorCode::kNotFound},
      {500, "", "Internal Server Error", PortalErrorCode::kOther},
      {302, "", "Found", PortalErrorCode::kOther},
  };
  for (const EndpointRow& row : endpointRows()) {
    for (const auto& reply : replies) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(reply.status));
      // Scripted again for every pair, so each call gets the status under test whatever the portal
      // itself would have answered.
      portal->script(row.method, row.path, {reply.status, {}, reply.body});
      // The log is not cleared between passes, so the check is that it grew by exactly one and
      // that the newest entry is this call's.
      const size_t before = portal->requests().size();
      const auto err = row.call(session);
      ASSERT_TRUE(err.has_value());
      // (every call but the sign-in sends the session, so its 401 says the
      // session has ended, on a line of its own)
      const bool withSession = std::string_view(row.name) != "signIn";
      EXPECT_EQ(err->text(), row.path + ": " + reply.text +
                                 (reply.status == 401 && withSession
                                      ? "\nthe portal has ended this session; sign in again with: pelmar login"
                                      : ""));
      EXPECT_EQ(err->code(), reply.code);
      // refused() covers 401 and 403 only. A 404 has a code of its own but does not count as a
      // refusal.
      EXPECT_EQ(err->refused(),
                reply.code == PortalErrorCode::kUnauthorized || reply.code == PortalErrorCode::kForbidden);
      const auto reqs = portal->requests();
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().Method, row.method);
      EXPECT_EQ(reqs.back().Path, row.path);
      EXPECT_EQ(reqs.back().Body, row.body);
      EXPECT_EQ(reqs.back().header("Cookie"), row.method == "POST" && row.path == "/api/login"
                                                  ? std::nullopt
                                                  : std::optional<std::string>("swf_session=" + cookie));
    }
  }
  // A body that does not decode is no refusal.
  portal->script("GET", "/api/servers", {200, {}, R"({"id":1})"});
  auto servers = listServers(session, systemClock());
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().text(), "invalid portal response");
  EXPECT_EQ(servers.error().code(), PortalErrorCode::kOther);
}

// With the portal stopped, every endpoint must report kNoReply. That keeps an unreachable portal
// apart from one that answered with an unexpected status, which is kOther.
TEST_F(ApiTest, WithoutAReplyEveryEndpointSaysSo) {
  const ClientSession session{portal->origin(), "alice", Secret(cookie),
                              std::chrono::system_clock::now() + std::chrono::hours(1)};
  const std::string origin = portal->origin();
  const std::string port = std::to_string(portal->port());
  portal->stop();
  for (const EndpointRow& row : endpointRows()) {
    SCOPED_TRACE(row.name);
    const auto err = row.call(session);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), PortalErrorCode::kNoReply);
    EXPECT_THAT(err->text(), MatchesRegex(row.method + " " + origin + row.path +
                                          ": Failed to connect to 127\\.0\\.0\\.1 port " + port + " after .*"));
  }
  auto probed = probePortal(origin, systemClock());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().code(), PortalErrorCode::kNoReply);
}

// Any status means the portal answers; a reply's body is not examined.
TEST_F(ApiTest, AnyReplyIsAnAnswerToTheProbe) {
  // The 401 is the important one: the probe sends no cookie, so a portal that demands a session
  // still counts as reachable. The body is no valid JSON, which would fail any call that decodes
  // it.
  for (const int status : {200, 401, 404, 500}) {
    SCOPED_TRACE(status);
    portal->script("GET", "/api/servers", {status, {}, "<html>"});
    auto probed = probePortal(portal->origin(), systemClock());
    EXPECT_TRUE(probed) << probed.error().text();
  }
  const auto reqs = portal->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Cookie"), std::nullopt);
}

// The account comes from the body and the cookies from the headers. signIn hands over every
// cookie, unrelated ones included, so the session cookie has to be found by name and not by
// position: here it is the second.
TEST_F(ApiTest, SignInReturnsTheAccountAndTheCookies) {
  portal->script("POST", "/api/login",
                 {200,
                  {{"Set-Cookie", "other=1"}, {"Set-Cookie", "swf_session=abc; Path=/"}},
                  R"({"username":"alice","role":"user"})"});
  auto in = signIn(portal->origin(), SignInRequest{Secret("1"), Secret("pw"), "alice"}, systemClock());
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->Account.Username, "alice");
  EXPECT_EQ(in->Account.Role, "user");
  ASSERT_EQ(in->Cookies.size(), 2u);
  EXPECT_EQ(in->Cookies[1].Name + "=" + in->Cookies[1].Value.str(), "swf_session=abc");
}

// A portal that never answers costs the 15 s deadline and no more (on a test
// clock that lets it expire at once).
TEST_F(ApiTest, SilentPortalTimesOutAfterFifteenSeconds) {
  portal->script("GET", "/api/servers", {.Never = true});
  // Plain testing:: means pelmar::testing in this scope, which is why the GoogleTest names at the
  // top are written with a leading ::.
  testing::FakeClock clock;
  ApiReply r = apiCall(portal->origin(), cookie, "GET", "/api/servers", {}, {}, clock);
  EXPECT_FALSE(r.response.has_value());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->text(), MatchesRegex("GET " + portal->origin() +
                                            "/api/servers: Operation timed out after [0-9]+ milliseconds with 0 "
                                            "bytes received"));
  // Exactly one deadline may be asked for in a call. The message alone would not show its length,
  // as the time it reports is the real time that passed.
  EXPECT_THAT(clock.deadlines(), ElementsAre(std::chrono::milliseconds(kPortalTimeout)));
}

TEST(ReplyCookies, KeepsOrderAndSkipsMalformedHeaders) {
  ApiResponse response;
  // Four of the eight survive. Spaces around name and value go, as do the quotes around "two"; an
  // empty value is kept, and "d=x=y" splits at its first equals sign into d and x=y. Dropped are
  // the header without an equals sign, the empty name, the name with a space and the value with a
  // stray quote.
  for (const char* value : {"a=1; Path=/", "no-equals-sign", " b = \"two\" ; Secure", "=nameless", "bad name=x",
                            "c=has\"quote", "swf_session=", "d=x=y"})
    response.SetCookies.emplace_back(value);
  std::string got;
  for (const ReplyCookie& c : replyCookies(response))
    got += c.Name + "=" + c.Value.str() + "|";
  EXPECT_EQ(got, "a=1|b=two|swf_session=|d=x=y|");
}

TEST(ReasonPhrase, StandardCodesOnly) {
  EXPECT_EQ(reasonPhrase(302), "Found");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
  // A code without a phrase gives an empty string, never a made-up text; error texts built from it
  // then end after the colon.
  EXPECT_EQ(reasonPhrase(599), "");
  EXPECT_EQ(reasonPhrase(0), "");
}

}  // namespace
}  // namespace pelmar::testing
