/*
 * Folds a netlink socket, a system bus connection and up to two caller descriptors into one poll
 * that reports a single event per call. A readable source alone does not prove a relevant change,
 * so wait() drains and filters it before naming an event. Sleep signals arrive through a callback
 * that runs inside drainBus() and passes its result back in woke_. Nothing here takes a lock, so
 * one object must not be used from two threads at once.
 */
#include "agent/wake_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pelmar {

namespace {

// Non-blocking because drainRoutes() reads until the queue is empty; a blocking socket would hang
// there. Any failure yields an invalid descriptor, which wait() leaves out of its poll.
UniqueFd openRouteSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return {};
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Rounds up to netlink's 4-byte message boundary: 17 becomes 20, 16 stays 16.
constexpr size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// A default route (no destination prefix) in the main table came or went.
bool defaultRouteChanged(const char* data, size_t len) {
  constexpr size_t kHeader = align4(sizeof(nlmsghdr));
  for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
    nlmsghdr h{};
    std::memcpy(&h, data + off, sizeof h);
    // A length below the header size would stall or misalign the walk, and one beyond the
    // remaining bytes would read past the data. The loop condition keeps off within len, so the
    // subtraction cannot wrap.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
    if ((h.nlmsg_type == RTM_NEWROUTE || h.nlmsg_type == RTM_DELROUTE) && h.nlmsg_len >= kHeader + sizeof(rtmsg)) {
      rtmsg rt{};
      std::memcpy(&rt, data + off + kHeader, sizeof rt);
      if (rt.rtm_dst_len == 0 && rt.rtm_table == RT_TABLE_MAIN) return true;
    }
    off += align4(h.nlmsg_len);
  }
  return false;
}

// Whether there may be a system bus to listen on: libsystemd (and the
// libraries it pulls in, about 2 MiB resident) is loaded only then.
bool systemBusMayBeThere(const Env& env) {
  if (!env.settings().dbusSystemBusAddress.value_or("").empty()) return true;
  struct stat st {};
  return ::stat("/run/dbus/system_bus_socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::unique_ptr<WakeEvents> WakeEvents::open(const Env& env) {
  std::unique_ptr<WakeEvents> events(new WakeEvents());
  events->routes_ = openRouteSocket();
  if (!systemBusMayBeThere(env)) return events;
  const SdBusLibrary* sd = sdBusLibrary();
  sd_bus* raw = nullptr;
  if (sd != nullptr && sd->open_system(&raw) >= 0) {
    // The match below registers the heap object's own address, which stays valid when the
    // unique_ptr is returned. bus_ is set only once the match succeeded.
    SdBusPtr bus(raw);
    // Only logind owns this name on the system bus; the bus checks the sender.
    if (sd->match_signal(bus.get(), nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "PrepareForSleep", &WakeEvents::onSleepSignal,
                         events.get()) >= 0)
      events->bus_ = std::move(bus);
  }
  return events;
}

WakeEvents::~WakeEvents() = default;

int WakeEvents::onSleepSignal(sd_bus_message* m, void* self, sd_bus_error*) {
  // Starts as 1 so that an unreadable message does not count as a wake-up.
  int start = 1;
  if (sdBusLibrary()->message_read(m, "b", &start) >= 0 && start == 0) static_cast<WakeEvents*>(self)->woke_ = true;
  return 0;
}

bool WakeEvents::drainRoutes() {
  bool changed = false;
  std::vector<char> buf(16384);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(routes_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: messages were lost, so something changed.
      if (errno == ENOBUFS) changed = true;
      return changed;
    }
    if (n == 0) return changed;
    // Only the kernel (port 0) speaks for the routing table.
    if (from.nl_pid != 0) continue;
    if (defaultRouteChanged(buf.data(), static_cast<size_t>(n))) changed = true;
  }
}

bool WakeEvents::drainBus() {
  woke_ = false;
  const SdBusLibrary* sd = sdBusLibrary();
  // The bound keeps a busy bus from holding the caller; messages left over are handled first by
  // the next wait().
  for (int i = 0; i < 64; ++i) {
    const int r = sd->process(bus_.get(), nullptr);
    if (r < 0) {
      bus_.reset();  // the bus went away: wake-ups are no longer heard
      break;
    }
    if (r == 0) break;
  }
  return woke_;
}

WakeEvent WakeEvents::wait(int stopFd, std::chrono::milliseconds timeout, int tunnelFd) {
  // sd-bus may already hold messages it has read from its socket, which poll would not report.
  if (bus_ && drainBus()) return WakeEvent::Wake;
  std::array<pollfd, 4> fds{};
  nfds_t n = 0;
  fds[n++] = {stopFd, POLLIN, 0};
  // Slot 0 is always stopFd, so index 0 can mean "not polled". With no tunnelFd, routes take slot
  // 1 and the bus slot 2.
  const nfds_t tunnelAt = tunnelFd >= 0 ? n : 0;
  if (tunnelFd >= 0) fds[n++] = {tunnelFd, POLLIN, 0};
  const nfds_t routeAt = routes_.valid() ? n : 0;
  if (routes_.valid()) fds[n++] = {routes_.get(), POLLIN, 0};
  const nfds_t busAt = bus_ ? n : 0;
  if (bus_) {
    const int events = sdBusLibrary()->get_events(bus_.get());
    fds[n++] = {sdBusLibrary()->get_fd(bus_.get()), static_cast<short>(events < 0 ? POLLIN : events), 0};
  }
  const int r = ::poll(fds.data(), n, static_cast<int>(timeout.count()));
  if (r <= 0) return WakeEvent::Timeout;  // EINTR counts as a tick: a look too early does no harm
  if (fds[0].revents != 0) return WakeEvent::Stop;
  if (tunnelAt != 0 && fds[tunnelAt].revents != 0) {
    // Reading resets the eventfd's counter; otherwise the next poll would return at once.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(tunnelFd, &count, sizeof count);
    return WakeEvent::TunnelChange;
  }
  if (busAt != 0 && fds[busAt].revents != 0 && drainBus()) return WakeEvent::Wake;
  if (routeAt != 0 && fds[routeAt].revents != 0 && drainRoutes()) return WakeEvent::RouteChange;
  // Also reached before the timeout when a source held nothing relevant, so callers must check
  // their own deadline.
  return WakeEvent::Timeout;
}

}  // namespace pelmar
