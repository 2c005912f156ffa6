// Fuzzes the small local decoders of outside bytes. The first byte picks the
// input: 0, session.json; 1, tunnel.json (both read from a private
// configuration directory as the commands read them); 2, the helper's reply on
// its standard output; 3, what a peer on the management port answers to
// "state", read by managementCommand and turned into a status word.
//
// Every failure must be one of the fixed texts, and whatever is accepted must
// keep the record's rules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/patterns.h"
#include "base/process.h"
#include "loopback_peer.h"
#include "ops/helper_launch.h"
#include "portal/session.h"
#include "tunnel/management.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_status.h"

namespace {

using namespace pelmar;

constexpr std::string_view kOrigin = "http://127.0.0.1:8080";
// A private configuration directory and the portal's origin, as main's Env would name them.
std::optional<Env> env;

void check(bool ok) {
  if (!ok) std::abort();
}

// Written in place with the private mode; no fsync, the runs are many.
void save(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  check(fd.valid() && ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
}

void fuzzSession(std::string_view bytes) {
  save(*sessionPath(*env), bytes);
  const auto session = loadSession(*env);
  if (!session) {
    const std::string& text = session.error().text();
    check(text == "session expired; run: pelmar login" || text == "portal changed; run: pelmar login" ||
          (bytes.size() > kSessionFileCap && text == "sign in first with: pelmar login"));
    return;
  }
  check(!session->Cookie.empty() && !session->Username.empty() && session->Origin == kOrigin);
  check(session->ExpiresAt > std::chrono::system_clock::now());
}

void fuzzTunnel(std::string_view bytes) {
  save(*tunnelStatePath(*env), bytes);
  const auto state = loadTunnelState(*env);
  if (!state) {
    check(state.error().text() ==
          (bytes.size() > kTunnelFileCap ? "unsafe Pelmar file" : "invalid local tunnel state"));
    return;
  }
  check(fullMatch(patterns().serverID, state->ServerID) && state->Port >= 1024 && state->Port <= 65535 &&
        state->Secret.size() >= 40);
}

void fuzzHelperReply(std::string_view bytes) {
  if (bytes.size() > kHelperReplyCap) return;  // refused before decoding
  const auto reply = decodeHelperReply(bytes);
  if (!reply) {
    check(reply.error().text() == "Linux VPN helper returned invalid control data");
    return;
  }
  check(reply->Port >= 1024 && reply->Port <= 65535 && reply->Secret.size() >= 40);
}

void fuzzStateReply(std::string_view answer) {
  static pelmarfuzz::LoopbackPeer peer;
  const TunnelState state("vpn-one", peer.port(), Secret(std::string(43, 's')));
  peer.serve(answer, [&] {
    const auto lines = managementCommand(state, "state", systemClock());
    if (!lines) {
      check(!lines.error().text().empty());
      return;
    }
    check(!lines->empty() && lines->back() == "END");
    size_t total = 0;
    for (const auto& line : *lines) {
      check(line.find('\n') == std::string::npos && !line.starts_with("ERROR:"));
      total += line.size();
    }
    check(total <= kManagementReadCap);
    // A report never yields kUnavailable: that is the caller's word for no report.
    const auto phase = phaseFromStateReport(*lines);
    check(phase != TunnelPhase::kUnavailable);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/pelmar-record-fuzz-XXXXXX";
  check(::mkdtemp(dir) != nullptr);
  static const std::string home(dir);
  check(::mkdir((home + "/pelmar").c_str(), 0700) == 0);
  env.emplace(systemClock(), systemProcessRunner(), EnvSettings{.xdgConfigHome = home, .portal = std::string(kOrigin)});
  std::atexit([] {
    for (const char* name : {"/pelmar/session.json", "/pelmar/tunnel.json", "/pelmar"}) {
      ::remove((home + name).c_str());
    }
    ::rmdir(home.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzzSession(rest);
      break;
    case 1:
      fuzzTunnel(rest);
      break;
    case 2:
      fuzzHelperReply(rest);
      break;
    default:
      fuzzStateReply(rest);
      break;
  }
  return 0;
}
