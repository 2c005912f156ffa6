// Fuzzes the bridge with both of its hostile inputs. The first byte picks
// which one the rest is: even, the browser's standard input; odd, the
// controller's reply to a request. Whatever arrives, the bridge must end in
// a read error (standard input only) or in one well-formed reply of at most
// 16384 bytes whose failure texts are the fixed ones.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "agent/protocol/messages.h"
#include "base/env.h"
#include "base/fd_io.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "bridge/bridge.h"

namespace {

using namespace pelmar;

// Deadlines a thousand times shorter: a reply that stops half-way costs
// milliseconds, not seconds.
class ShortClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::milliseconds) override {}
  Deadline deadlineAfter(std::chrono::milliseconds d) const override {
    return std::chrono::steady_clock::now() + d / 1000;
  }
};

std::string socketPath;
// Standard-input runs find no controller there.
std::string absentSocketPath;
UniqueFd listener;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkReply(const AgentResponse& reply) {
  const std::string body = encodeJson(reply);
  check(body.size() <= kMaxAgentMessage);
  AgentResponse again;
  check(decodeJson(body, again).has_value());
  check(reply.Version == 1);
  if (!reply.OK) {
    constexpr std::array<std::string_view, 5> fixed = {kUnsupportedRequest, kClientNotAvailable, kCommunicationFailed,
                                                       kInvalidClientResponse, kClientRejected};
    check(std::find(fixed.begin(), fixed.end(), reply.Error) != fixed.end());
    check(!reply.Status && reply.Servers.empty());
    return;
  }
  check(reply.Error.empty() && reply.Status.has_value());
  check(reply.Status->DeviceLabel.size() <= kMaxDeviceLabel);
}

// The browser's side: the bytes on standard input, no controller running.
void fuzzStandardInput(std::string_view input) {
  int in[2], out[2];
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  ::fcntl(inWrite.get(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(outWrite.get(), F_SETPIPE_SZ, 1 << 20);
  check(::write(inWrite.get(), input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  inWrite.reset();
  ShortClock clock;
  const Env env(clock, systemProcessRunner(), EnvSettings{.agentSocket = absentSocketPath});
  const bool answered = runBridge(inRead.get(), outWrite.get(), env).has_value();
  outWrite.reset();
  std::string written(kMaxAgentMessage + 8, '\0');
  const ssize_t n = ::read(outRead.get(), written.data(), written.size());
  check(n >= 0);
  written.resize(static_cast<size_t>(n));
  if (!answered) {
    check(written.empty());
    return;
  }
  check(written.size() > 4);
  const auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(written[0])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(written[1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(written[2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(written[3])) << 24;
  check(len == written.size() - 4);
  AgentResponse reply;
  check(decodeJson(std::string_view(written).substr(4), reply).has_value());
  checkReply(reply);
}

// The controller's side: the bytes as its whole answer to a "connect".
void fuzzControllerReply(std::string_view answer) {
  std::thread controller([answer] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    (void)agentdetail::readFrame(conn.get(), deadline, "bridge");
    (void)writeAll(conn.get(), answer, deadline, "bridge");
  });
  ShortClock clock;
  checkReply(bridgeReply(AgentRequest{.Version = 1, .Action = "connect"}, socketPath, clock));
  controller.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/pelmar-bridge-fuzz-XXXXXX";
  check(::mkdtemp(dir) != nullptr);
  socketPath = std::string(dir) + "/agent.sock";
  auto listening = listenUnix(socketPath, 4);
  check(listening.has_value());
  listener = std::move(*listening);
  absentSocketPath = std::string(dir) + "/absent.sock";
  std::atexit([] {
    ::unlink(socketPath.c_str());
    ::rmdir(socketPath.substr(0, socketPath.rfind('/')).c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzzStandardInput(rest);
  } else {
    fuzzControllerReply(rest);
  }
  return 0;
}
