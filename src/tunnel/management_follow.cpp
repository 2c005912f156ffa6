/*
 * Opens a management connection, sends the password and the state commands, and keeps a status up
 * to date from the lines that come back. The opening read and the later non-blocking reads share
 * one path: bytes go into pending_, complete lines are cut from it, and each line naming a known
 * state updates status_. An unfinished line stays in pending_ between reads, so how the bytes were
 * split on arrival does not matter.
 */
#include "tunnel/management_follow.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "base/fd_io.h"
#include "base/secret.h"
#include "tunnel/listener_owner.h"
#include "tunnel/management.h"
#include "tunnel/tcp.h"

namespace pelmar {

namespace {

// OpenVPN's real-time state notification: ">STATE:" and then the fields of a
// "state" reply line.
constexpr std::string_view kStateNotification = ">STATE:";

bool refusedLine(std::string_view text) {
  return text.find("password is incorrect") != std::string_view::npos || text.starts_with("ERROR:");
}

}  // namespace

// With "a\r\nb\nc" buffered, the lines are "a" and "b", and "c" waits for its line end. A refused
// line returns before the erase, leaving pending_ uncut; both callers give up at that point.
bool ManagementFollow::takeLines(std::vector<std::string>& lines) {
  size_t begin = 0;
  for (size_t nl; (nl = pending_.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    std::string_view text(pending_.data() + begin, nl - begin);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (refusedLine(text)) return false;
    lines.emplace_back(text);
  }
  pending_.erase(0, begin);
  // The cap applies to the unfinished tail alone, so a long-lived connection may receive any
  // total.
  return pending_.size() <= kManagementReadCap;
}

// Without its prefix a notification reads like a reply line, so both are parsed alike. A line that
// names no known state leaves status_ untouched.
bool ManagementFollow::apply(const std::string& line) {
  std::string_view text = line;
  if (text.starts_with(kStateNotification)) text.remove_prefix(kStateNotification.size());
  const std::vector<std::string> one{std::string(text)};
  const auto phase = phaseFromStateReport(one);
  if (!phase) return false;
  status_.Phase = *phase;
  status_.Err.reset();
  status_.Exiting = stateWordOfReport(one) == "EXITING";
  StateLineFacts facts = stateLineFacts(one);
  status_.Since = facts.Since;
  status_.Address = std::move(facts.Address);
  // The reason of OpenVPN's own reconnect holds until it is up (or gone).
  if (auto reason = reconnectReason(one)) status_.Reason = std::move(*reason);
  // Comes after the assignment above, so a reason survives only while connecting; a connecting
  // line without one keeps the earlier reason.
  if (*phase != TunnelPhase::kConnecting) status_.Reason.clear();
  return true;
}

Result<ManagementFollow> ManagementFollow::open(const TunnelState& state, Clock& clock) {
  auto conn = dialLoopback(state.Port, clock.deadlineAfter(kManagementConnectTimeout));
  if (!conn) return fail(conn.error());
  // Whoever bound the port first gets the connection: the password goes only to root or ourselves.
  if (auto owner = checkManagementListener(state.Port); !owner) return fail(owner.error());
  const Deadline deadline = clock.deadlineAfter(kManagementDeadline);
  const std::string peer = loopbackAddress(state.Port);
  {
    // Notifications are switched on before the current state is asked for, so a change just after
    // that answer is still reported.
    static constexpr std::string_view kCommands = "\nstate on\nstate\n";
    Secret request;
    request.reserve(state.Secret.size() + kCommands.size());
    request += state.Secret.view();
    request += kCommands;
    if (auto w = writeAll(conn->get(), request.view(), deadline, peer); !w) return fail(w.error());
  }
  // The descriptor moves into the object here, so later reads go through follow.conn_; an error
  // return closes it with the object.
  ManagementFollow follow(std::move(*conn), state.ServerID);
  std::array<char, 4096> buf;
  size_t total = 0;
  bool known = false;
  while (total < kManagementReadCap) {
    auto n = readSome(follow.conn_.get(), buf.data(), std::min(buf.size(), kManagementReadCap - total), deadline, peer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    follow.pending_.append(buf.data(), *n);
    std::vector<std::string> lines;
    if (!follow.takeLines(lines)) return fail("VPN control authentication failed");
    // Notifications that came right behind the reply count too.
    bool ended = false;
    for (const std::string& line : lines) {
      if (line == "END") ended = true;
      // apply stands on the left so that it runs for every line; the other way round, || would
      // skip it once a state was known.
      known = follow.apply(line) || known;
    }
    if (ended) {
      if (!known) return fail("VPN did not report a known state");
      return follow;
    }
  }
  return fail("VPN control connection ended early");
}

// Drains the socket until it would block. Lines from earlier rounds stay applied even when a later
// round returns false.
bool ManagementFollow::readArrived() {
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::recv(conn_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      break;
    }
    pending_.append(buf.data(), static_cast<size_t>(n));
    std::vector<std::string> lines;
    if (!takeLines(lines)) return false;
    for (const std::string& line : lines)
      (void)apply(line);
  }
  return true;
}

}  // namespace pelmar
