// The controller protocol: framing limits and errors, the records' JSON
// forms and strict decoding.
#include "agent/protocol/messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace pelmar {
namespace {

// The tests use reset() on one end to show the other end a closed peer, as an end of input or a
// broken pipe.
struct Pair {
  UniqueFd a, b;
};
// A stream socket keeps no message boundaries, so the length in front of a body is all that tells
// the reader where it ends.
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
// The bound is an absolute point on the steady clock, taken afresh at each call, so a change of
// the wall clock cannot move it.
Deadline soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}
// The length goes out as four bytes, lowest first, whatever the host's byte order: 16385 is 0x4001
// and becomes 01 40 00 00. The braces build the string from single characters, so zero bytes are
// kept.
std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}
// A JSON body of exactly n bytes that decodes as an AgentRequest.
std::string requestOfSize(size_t n) {
  // The decoder ignores the unknown key "pad", so its value can take up whatever size is asked
  // for.
  const std::string start = R"({"version":1,"action":"status","pad":")";
  // The 2 stands for the closing quote and brace. The start is 38 bytes long, so 16384 needs 16344
  // times x. An n below 40 would wrap the unsigned subtraction around.
  std::string body = start + std::string(n - start.size() - 2, 'x') + "\"}";
  EXPECT_EQ(body.size(), n);
  return body;
}

TEST(AgentFraming, ReaderLimitsAndShortStreams) {
  struct Case {
    const char* name;
    std::string bytes;  // written, then the writer closes
    const char* error;  // nullptr: decodes as a status request
    size_t leftUnread;  // bytes still readable after a refused length
  };
  const std::string one = "1";  // one byte of JSON: a number, not a request object
  // A length of 1 passes the framing and fails only in decoding. The short body promises 30 bytes
  // and brings 13. The last body is exactly 16 bytes, 13 for the object, a space and 2 for the
  // second one, so it is read whole and refused as JSON.
  const Case cases[] = {
      {"length 0", header(0) + "{}", "invalid agent message length", 2},
      {"length 1", header(1) + one, "json: cannot decode number as object", 0},
      {"length 16384", header(16384) + requestOfSize(16384), nullptr, 0},
      {"length 16385", header(16385) + requestOfSize(16385), "invalid agent message length", 16385},
      {"length 2^32-1", header(0xffffffff) + "{}", "invalid agent message length", 2},
      {"short header", std::string("\x05\x00", 2), "read controller: unexpected end of input", 0},
      {"empty stream", "", "read controller: unexpected end of input", 0},
      {"short body", header(30) + R"({"version":1})", "read controller: unexpected end of input", 0},
      {"trailing data in the body", header(16) + R"({"version":1} {})", "json: invalid JSON document", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = socketPair();
    // The socket buffer takes the largest case whole, so a plain write cannot block.
    ASSERT_EQ(::send(p.a.get(), c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(p.a.get(), SHUT_WR);
    AgentRequest req;
    auto r = readAgentMessage(p.b.get(), req, soon(), "controller");
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(req.Version, 1);
      EXPECT_EQ(req.Action, "status");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // A refused length is refused before any body byte is read.
    std::string rest(c.leftUnread + 1, '\0');
    // Asking for one byte more than expected shows a surplus as well as a shortage. With nothing
    // left, recv returns 0 and not an error, because the writer's side has been shut down.
    EXPECT_EQ(::recv(p.b.get(), rest.data(), rest.size(), MSG_DONTWAIT), static_cast<ssize_t>(c.leftUnread));
  }
}

TEST(AgentFraming, WhiteSpaceAfterTheValueIsAccepted) {
  auto p = socketPair();
  const std::string body = " {\"version\":1,\"action\":\"status\"}\r\n\t ";
  // The length counts the white space on both sides of the value too; bytes outside the count
  // would not belong to this message.
  const std::string bytes = header(static_cast<std::uint32_t>(body.size())) + body;
  ASSERT_EQ(::send(p.a.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  AgentRequest req;
  auto r = readAgentMessage(p.b.get(), req, soon(), "controller");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(req.Action, "status");
}

TEST(AgentFraming, ReadStopsAtTheDeadline) {
  auto p = socketPair();
  // Half a header is sent and the writer stays open, so the reader can neither finish nor meet an
  // end of input. The deadline is what ends the read.
  ASSERT_EQ(::send(p.a.get(), "\x10\x00", 2, 0), 2);
  AgentRequest req;
  auto r = readAgentMessage(p.b.get(), req, std::chrono::steady_clock::now(), "controller");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read controller: i/o timeout");
}

TEST(AgentFraming, WriterSendsLengthThenBodyAndRefusesLargeReplies) {
  auto p = socketPair();
  AgentResponse resp{.Version = 1, .OK = false, .Error = "invalid server ID"};
  ASSERT_TRUE(writeAgentMessage(p.a.get(), resp, soon(), "bridge"));
  const std::string body = R"({"version":1,"ok":false,"error":"invalid server ID"})";
  // The spare byte would reveal anything sent after the body, since recv would then return more
  // than 4 plus the body's size.
  std::string got(4 + body.size() + 1, '\0');
  EXPECT_EQ(::recv(p.b.get(), got.data(), got.size(), MSG_DONTWAIT), static_cast<ssize_t>(4 + body.size()));
  got.resize(4 + body.size());
  EXPECT_EQ(got, header(static_cast<std::uint32_t>(body.size())) + body);

  // A body of exactly 16384 bytes goes out; one byte more is refused whole.
  const std::string fixed = R"({"version":1,"ok":false,"error":""})";
  // The fixed part takes 35 bytes, so the two error texts are 16349 and 16350 letters long. The
  // letter e needs no JSON escape, so one letter is one byte of body.
  for (const size_t size : {kMaxAgentMessage, kMaxAgentMessage + 1}) {
    SCOPED_TRACE(size);
    auto q = socketPair();
    AgentResponse big{.Version = 1, .OK = false, .Error = std::string(size - fixed.size(), 'e')};
    ASSERT_EQ(encodeJson(big).size(), size);
    // The reader runs beside the writer, so the write does not depend on the socket buffer holding
    // the whole message.
    std::thread reader([&] {
      AgentResponse back;
      auto r = readAgentMessage(q.b.get(), back, soon(), "controller");
      if (size == kMaxAgentMessage) {
        EXPECT_TRUE(r);
        EXPECT_EQ(back.Error, big.Error);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "read controller: unexpected end of input");  // nothing was written
      }
    });
    auto w = writeAgentMessage(q.a.get(), big, soon(), "bridge");
    // Closing the writer's end gives the reader its end of input after a refused reply. Without it
    // the reader would wait out its five seconds and report a timeout. Bytes already sent remain
    // readable.
    q.a.reset();
    // The join comes before the checks below because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process. The reader also refers to
    // locals of this loop.
    reader.join();
    if (size == kMaxAgentMessage) {
      EXPECT_TRUE(w);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().text(), "agent response too large");
    }
  }
}

TEST(AgentFraming, WriteToAClosedPeerFails) {
  auto p = socketPair();
  // With the peer gone, the write has to come back as an error; a SIGPIPE with its default action
  // would end the test process instead.
  p.b.reset();
  auto w = writeAgentMessage(p.a.get(), AgentRequest{.Version = 1, .Action = "status"}, soon(), "controller");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write controller: Broken pipe");
}

TEST(AgentRecords, EncodeWithKeysInOrderAndEmptyFieldsLeftOut) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {encodeJson(AgentRequest{.Version = 1, .Action = "status"}), R"({"version":1,"action":"status"})"},
      {encodeJson(AgentRequest{.Version = 1, .Action = "connect", .ServerID = "vpn-one"}),
       R"({"version":1,"action":"connect","server_id":"vpn-one"})"},
      {encodeJson(AgentResponse{.Version = 1, .OK = false, .Error = "unsupported controller action"}),
       R"({"version":1,"ok":false,"error":"unsupported controller action"})"},
      {encodeJson(AgentResponse{.Version = 1, .OK = true, .Status = AgentStatus{.State = "disconnected"}}),
       R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})"},
      {encodeJson(AgentResponse{
           .Version = 1,
           .OK = true,
           .Status =
               AgentStatus{
                   .State = "connected", .CanControl = true, .DeviceLabel = "Work laptop", .ServerID = "vpn-one"},
           .Servers = {{"vpn-one", "VPN <One> & co"}, {"vpn-two", "VPN Two"}}}),
       R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"device_label":"Work laptop",)"
       R"("server_id":"vpn-one"},"servers":[{"id":"vpn-one","name":"VPN \u003cOne\u003e \u0026 co"},)"
       R"({"id":"vpn-two","name":"VPN Two"}]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(AgentRecords, DecodingIsStrictOnTypesAndIgnoresUnknownKeys) {
  AgentResponse resp;
  // Unknown keys sit at all three levels, in the response, its status and a server entry, and hold
  // an array, a null and a number.
  auto ok =
      decodeJson(R"({"version":1,"ok":true,"extra":[1,{"x":2}],"status":{"state":"connecting","can_control":false,)"
                 R"("device_label":"L","server_id":"vpn-two","more":null},"servers":[{"id":"a1","name":"A","x":1}]})",
                 resp);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(resp.Version, 1);
  EXPECT_TRUE(resp.OK);
  ASSERT_TRUE(resp.Status);
  EXPECT_EQ(resp.Status->State, "connecting");
  EXPECT_EQ(resp.Status->DeviceLabel, "L");
  EXPECT_EQ(resp.Status->ServerID, "vpn-two");
  ASSERT_EQ(resp.Servers.size(), 1u);
  EXPECT_EQ(resp.Servers[0].ID, "a1");
  EXPECT_EQ(resp.Servers[0].Name, "A");

  struct Case {
    const char* json;
    const char* error;
  };
  // A wrong type inside the object is reported with its key; a wrong type of the whole document
  // has no key to name. 1.5 is a number but still no integer, and one brace too many is refused
  // just like one missing.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"version":"1","action":"status"})", R"(json: cannot decode string as integer in field "version")"},
           {R"({"version":1.5,"action":"status"})", R"(json: cannot decode number as integer in field "version")"},
           {R"({"version":1,"action":7})", R"(json: cannot decode number as string in field "action")"},
           {R"({"version":1,"action":"status","server_id":false})",
            R"(json: cannot decode boolean as string in field "server_id")"},
           {R"([{"version":1}])", "json: cannot decode array as object"},
           {R"({"version":1,"action":"status"}})", "json: invalid JSON document"},
           {R"({"version":1,"action":"status")", "json: invalid JSON document"},
       }) {
    SCOPED_TRACE(c.json);
    // A fresh record for each case keeps values decoded earlier out of the next one.
    AgentRequest req;
    auto r = decodeJson(c.json, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // These cover the response's own kinds of field: a boolean, the status object, a boolean inside
  // it and the server array. Just the refusal is checked here, not its text.
  for (const char* json : {R"({"version":1,"ok":"true"})", R"({"version":1,"ok":true,"status":"connected"})",
                           R"({"version":1,"ok":true,"status":{"state":"connected","can_control":1}})",
                           R"({"version":1,"ok":true,"servers":{"id":"a"}})"}) {
    SCOPED_TRACE(json);
    AgentResponse r;
    EXPECT_FALSE(decodeJson(json, r));
  }
}

}  // namespace
}  // namespace pelmar
