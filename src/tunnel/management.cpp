#include "tunnel/management.h"

#include <algorithm>
#include <array>

#include "base/secret.h"
#include "tunnel/listener_owner.h"
#include "tunnel/tcp.h"

namespace pelmar {

namespace {

// A signal's reply ends at its "SUCCESS:" line: after SIGTERM the peer goes
// away, after SIGUSR1 it stays silent.
constexpr std::string_view kSignalPrefix = "signal ";

// Collects reply lines and decides, line by line, whether the exchange is over.
class ReplyReader {
 public:
  explicit ReplyReader(std::string_view command) : sigterm_(command.starts_with(kSignalPrefix)) {}

  // Feeds one complete line (without its ending). Returns an error for an
  // authentication failure; sets done() once the end line arrived.
  Result<void> line(std::string_view text) {
    if (text.find("password is incorrect") != std::string_view::npos || text.starts_with("ERROR:")) {
      return fail("VPN control authentication failed");
    }
    lines_.emplace_back(text);
    if (text == "END" || (sigterm_ && text.starts_with("SUCCESS:"))) done_ = true;
    return {};
  }

  // Splits the buffered bytes into lines, leaving an unfinished one buffered.
  Result<void> feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t nl; !done_ && (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view text(pending_.data() + start, nl - start);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (auto r = line(text); !r) return r;
    }
    pending_.erase(0, start);
    return {};
  }

  // The input ended: text after the last "\n" counts as a last line.
  Result<void> finish() {
    if (done_ || pending_.empty()) return {};
    std::string last = std::move(pending_);
    pending_.clear();
    return line(last);
  }

  bool done() const { return done_; }
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  bool sigterm_;
  bool done_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace

Result<std::vector<std::string>> managementCommand(const TunnelState& state, std::string_view command, Clock& clock) {
  auto conn = dialLoopback(state.Port, clock.deadlineAfter(kManagementConnectTimeout));
  if (!conn) return fail(conn.error());
  // Whoever bound the port first gets the connection: the password goes only to root or ourselves.
  if (auto owner = checkManagementListener(state.Port); !owner) return fail(owner.error());
  const Deadline deadline = clock.deadlineAfter(kManagementDeadline);
  const std::string peer = loopbackAddress(state.Port);

  {
    // One write: OpenVPN reads the password line and the command line in
    // order whether or not its prompt has been read yet.
    Secret request;
    request.reserve(state.Secret.size() + command.size() + 2);
    request += state.Secret.view();
    request += '\n';
    request += command;
    request += '\n';
    if (auto w = writeAll(conn->get(), request.view(), deadline, peer); !w) return fail(w.error());
  }

  ReplyReader reader(command);
  std::array<char, 4096> buf;
  size_t total = 0;
  while (!reader.done() && total < kManagementReadCap) {
    auto n = readSome(conn->get(), buf.data(), std::min(buf.size(), kManagementReadCap - total), deadline, peer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (auto r = reader.feed(std::string_view(buf.data(), *n)); !r) return fail(r.error());
  }
  if (auto r = reader.finish(); !r) return fail(r.error());
  if (!reader.done()) return fail("VPN control connection ended early");
  return reader.take();
}

}  // namespace pelmar
