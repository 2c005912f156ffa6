// Counts freed heap blocks that still hold a secret.
//
// This program replaces the global operator delete: while a step runs, every
// block the test's thread frees is scanned for the canaries below before it
// goes back to the allocator. Every secret of a step carries a canary, so a
// block found holding one is a plain copy that nobody zeroed: it stays in
// freed memory, where a core file or a later read can find it. The in-process
// portal runs on its own threads and is not counted.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/secret.h"
#include "devportal.h"
#include "helper/helper_entry.h"
#include "helper/request.h"
#include "helper/runtime_files.h"
#include "ops/helper_launch.h"
#include "ops/sign_in.h"
#include "portal/api.h"
#include "portal/records.h"
#include "private_system.h"
#include "profile/profile_fixtures.h"
#include "profile/profile_text.h"
#include "recording_runner.h"
#include "rootcheck/helper_records.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELMAR_PROBE_OFF 1  // the sanitizer owns operator delete
#else
#define PELMAR_PROBE_OFF 0
#endif

namespace {

// Base64 characters, so the canary fits a cookie, a grant and a PEM body.
constexpr std::string_view kCanary = "Kq8canaryZt3";
// What the canary decodes to when it sits 4-aligned in a PEM body.
constexpr unsigned char kDecodedCanary[] = {0x2a, 0xaf, 0x1c, 0x6a, 0x76, 0xab, 0xc9, 0x9b, 0x77};

thread_local bool gArmed = false;
std::atomic<int> gStale{0};

[[maybe_unused]] void probe(void* p) {
  if (p == nullptr || !gArmed) return;
  const size_t size = ::malloc_usable_size(p);
  if (::memmem(p, size, kCanary.data(), kCanary.size()) != nullptr ||
      ::memmem(p, size, kDecodedCanary, sizeof kDecodedCanary) != nullptr) {
    gStale.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs one step with the probe armed on this thread; the number of stale copies it left.
template <class F>
int staleCopiesOf(F&& step) {
  gStale = 0;
  gArmed = true;
  step();
  gArmed = false;
  return gStale.load();
}

}  // namespace

#if !PELMAR_PROBE_OFF
// GCC pairs new with delete by name and does not see that both are replaced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Blocks come from malloc and go back through free, so their usable size is
// known. A new block starts zeroed: the slack past the requested size cannot
// hold what an earlier, unprobed owner of the memory left.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    std::memset(p, 0, ::malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) {
    std::memset(p, 0, ::malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return ::operator new(size, align);
}
void operator delete(void* p) noexcept {
  probe(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  probe(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  probe(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  probe(p);
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  probe(p);
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  probe(p);
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  probe(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  probe(p);
  std::free(p);
}
#endif

namespace pelmar::testing {
namespace {

// A secret of `size` characters made of canaries.
std::string canaries(size_t size) {
  std::string s;
  while (s.size() < size)
    s += kCanary;
  s.resize(size);
  return s;
}

class SecretProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PELMAR_PROBE_OFF) GTEST_SKIP() << "the address sanitizer replaces operator delete";
    devportal::Options options;
    options.Servers = {{"vpn-one", "VPN One", "127.0.0.1", 1194, "vpn-one.example"}};
    auto p = devportal::DevPortal::start(options);
    ASSERT_TRUE(p) << p.error().text();
    portal = std::move(*p);
  }
  std::unique_ptr<devportal::DevPortal> portal;
};

// The probe itself: a plain copy of a canary freed while armed is counted.
TEST_F(SecretProbe, CountsAPlainCopyAndNotAZeroedOne) {
  const std::string source = canaries(100);
  EXPECT_EQ(staleCopiesOf([&] { std::string copy = source; }), 1);
  EXPECT_EQ(staleCopiesOf([&] { Secret copy(source); }), 0);
}

// A std::string growing a character at a time leaves each buffer it outgrows;
// a Secret zeroes them.
TEST_F(SecretProbe, GrowingASecretLeavesNoBufferBehind) {
  const std::string source = canaries(5000);
  EXPECT_GT(staleCopiesOf([&] {
              std::string grown;
              for (char c : source)
                grown += c;
            }),
            1);
  EXPECT_EQ(
      staleCopiesOf([&] {
        Secret grown;
        for (char c : source)
          grown += c;
        // Its own text, across a move to a larger buffer.
        ASSERT_LT(grown.capacity(), 2 * source.size());
        grown.append(grown.view());
        EXPECT_TRUE(grown.view().substr(0, source.size()) == source && grown.view().substr(source.size()) == source);
      }),
      0);
}

// A Secret is copied only on purpose: clone() gives a second one, and moving
// one leaves nothing in the buffer it left.
static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret> && std::is_nothrow_move_assignable_v<Secret>);

TEST_F(SecretProbe, CloneAndMoveLeaveNoPlainCopy) {
  const Secret source(canaries(100));
  EXPECT_EQ(staleCopiesOf([&] {
              Secret copy = source.clone();
              EXPECT_EQ(copy, source);
              EXPECT_NE(copy.view().data(), source.view().data());
              Secret moved = std::move(copy);
              EXPECT_EQ(moved, source);
              copy = std::move(moved);
            }),
            0);
}

TEST_F(SecretProbe, SignInLeavesNoCopyOfPasswordCodeOrCookie) {
  const std::string cookie = canaries(43);
  portal->script("POST", "/api/login",
                 devportal::ScriptedReply{.Status = 200,
                                          .Headers = {{"Set-Cookie", "swf_session=" + cookie + "; Path=/; HttpOnly"}},
                                          .Body = R"({"username":"alice","role":"user"})"});
  const Secret password(canaries(40));
  const Secret code(canaries(12));
  EXPECT_EQ(staleCopiesOf([&] {
              auto session = loginOnline(portal->origin(), "alice", password, code, systemClock());
              ASSERT_TRUE(session) << session.error().text();
              EXPECT_EQ(session->Cookie.view(), cookie);
            }),
            0);
  ASSERT_EQ(portal->requests().size(), 1u);
  EXPECT_EQ(portal->requests()[0].Body, R"({"code":")" + std::string(code.view()) + R"(","password":")" +
                                            std::string(password.view()) + R"(","username":"alice"})");
}

TEST_F(SecretProbe, PortalRequestAndReplyLeaveNoCopyOfCookieOrProfile) {
  // An enrolment reply: the profile holds the device's private key, long
  // enough that a reply body growing without a reserve would move.
  const std::string profile = "-----BEGIN EC PRIVATE KEY-----\n" + canaries(6000) + "\n-----END EC PRIVATE KEY-----\n";
  portal->script("POST", "/api/devices",
                 devportal::ScriptedReply{
                     .Body = encodeJson(IssuedDevice{6, "vpn-one", Secret(profile)}),
                 });
  const Secret cookie(canaries(43));
  EXPECT_EQ(staleCopiesOf([&] {
              IssuedDevice device;
              const ApiReply reply =
                  apiCall(portal->origin(), cookie.view(), "POST", "/api/devices",
                          ApiBody::json(DeviceRequest{"laptop", "vpn-one"}), decodeInto(device), systemClock());
              ASSERT_TRUE(reply.ok()) << reply.error->text();
              EXPECT_EQ(device.Profile.view(), profile);
            }),
            0);
  ASSERT_EQ(portal->requests().size(), 1u);
  EXPECT_EQ(portal->requests()[0].header("Cookie"), "swf_session=" + std::string(cookie.view()));
}

TEST_F(SecretProbe, HelperRequestDecodeAndReplyLeaveNoCopy) {
  PrivilegedProfileRequest request;
  request.Profile = Secret(goodProfile());
  request.Username = "alice";
  request.Grant = Secret(canaries(43));
  request.PortalOrigin = "http://127.0.0.1:8080";
  request.Cookie = Secret(canaries(43));
  request.ServerID = "vpn-one";
  request.DeviceID = 7;
  const Secret bytes = encodeSecretJson(request, 4 * goodProfile().size());
  TempDir runtime;

  EXPECT_EQ(staleCopiesOf([&] {
              PrivilegedProfileRequest decoded;
              ASSERT_TRUE(decodePrivilegedRequest(bytes.view(), decoded));
              EXPECT_EQ(decoded.Grant.view(), request.Grant.view());
              EXPECT_EQ(decoded.Cookie.view(), request.Cookie.view());
            }),
            0);
  EXPECT_EQ(staleCopiesOf([&] {
              PrivilegedProfileRequest decoded;
              ASSERT_TRUE(decodePrivilegedRequest(bytes.view(), decoded));
              auto prepared = prepareTunnel(decoded, runtime / "run");
              ASSERT_TRUE(prepared) << prepared.error().text();
            }),
            0);

  HelperReply reply;
  reply.Port = 40000;
  reply.Secret = Secret(canaries(43));
  const std::string want = R"({"port":40000,"secret":")" + std::string(reply.Secret.view()) + "\"}\n";
  EXPECT_EQ(staleCopiesOf([&] {
              const Secret line = helperReplyLine(reply);
              EXPECT_EQ(line.view(), want);
            }),
            0);
}

// The launch of the helper, on every way out: its request holds the device's
// private key (in the profile), the grant and the cookie, and the helper's
// reply holds the management password. The cookie is one the Set-Cookie
// parser accepts, of characters that JSON writes six bytes each ('<' as
// \u003c): a request buffer sized for the profile alone would have to grow,
// and leave what it held in the buffer it outgrew.
TEST(SecretProbeLaunch, LeavesNoCopyOfKeyGrantCookieOrReply) {
  if (PELMAR_PROBE_OFF) GTEST_SKIP() << "the address sanitizer replaces operator delete";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a root-owned program";
  resetPrivateSystem();
  const std::string profile = "client\n<key>\n" + canaries(60) + "\n</key>\n";
  const std::string grant = canaries(43);
  ClientSession session;
  session.Origin = "http://127.0.0.1:8080";
  session.Username = "alice";
  session.Cookie = Secret(std::string(400, '<') + canaries(43) + std::string(400, '&'));
  const std::string reply = R"({"port":40000,"secret":")" + canaries(43) + "\"}\n";

  // The runner sees the request where the launch keeps it: nothing is copied.
  struct InPlaceRunner final : ProcessRunner {
    std::function<Result<ProcessResult>()> answer;
    bool sawRequest = false;
    Result<ProcessResult> run(const ProcessCommand& command) override {
      sawRequest = command.input && command.input->find(grant) != std::string_view::npos &&
                   command.input->find(std::string_view(cookie)) != std::string_view::npos;
      return answer();
    }
    std::string_view grant;
    std::string cookie;
  } runner;
  runner.grant = grant;
  for (int i = 0; i < 400; ++i)
    runner.cookie += "\\u003c";

  struct Case {
    const char* name;
    std::function<Result<ProcessResult>()> answer;
    std::string want;
  };
  const Case cases[] = {
      {"started", [&] { return exited(0, reply); }, "vpn-one 40000"},
      {"refused", [] { return exited(1); }, "Linux VPN helper could not start: exit status 1"},
      {"reply too large", [&] { return exited(0, reply, true); }, "Linux VPN helper reply is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.answer = c.answer;
    runner.sawRequest = false;
    std::string got;
    EXPECT_EQ(staleCopiesOf([&] {
                auto t = launchHelperUnchecked(profile, session, grant, "vpn-one", 7, runner);
                got = t ? t->ServerID + " " + std::to_string(t->Port) : t.error().text();
              }),
              0);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(runner.sawRequest);
  }
}

TEST_F(SecretProbe, PemDecodeLeavesNoCopyOfTheKeyTextOrBytes) {
  std::string pem = "-----BEGIN EC PRIVATE KEY-----\n";
  for (int line = 0; line < 8; ++line)
    pem += canaries(60) + "\n";  // 60 characters: whole canaries, so the decoded bytes hold them too
  pem += "-----END EC PRIVATE KEY-----\n";
  EXPECT_EQ(staleCopiesOf([&] {
              auto block = decodePem(pem);
              ASSERT_TRUE(block);
              EXPECT_EQ(block->Type, "EC PRIVATE KEY");
              EXPECT_EQ(block->Bytes.size(), 8u * 45u);
            }),
            0);
}

}  // namespace
}  // namespace pelmar::testing
