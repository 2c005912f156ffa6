#include "tunnel/listener_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace pelmar {

namespace {

// A listener at this address accepts connections to 127.0.0.1.
bool acceptsLoopback(const inet_diag_msg& m) {
  const auto* a = reinterpret_cast<const unsigned char*>(m.id.idiag_src);
  if (m.idiag_family == AF_INET) {
    // The kernel gives the address in network byte order, so the constants are converted instead
    // of the field.
    const uint32_t v4 = m.id.idiag_src[0];
    return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
  }
  static const unsigned char kAny[16] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kAny, 16) == 0) return true;  // a dual-stack wildcard
  return std::memcmp(a, kMapped, 12) == 0 &&
         (std::memcmp(a + 12, "\x7f\0\0\x01", 4) == 0 || std::memcmp(a + 12, "\0\0\0\0", 4) == 0);
}

// The owners of every TCP listener of the family on the port that accepts 127.0.0.1.
Result<void> collectOwners(int family, std::uint16_t port, std::vector<uid_t>& owners) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return failErrno(errno, "netlink socket");
  const timeval bound{1, 0};  // the kernel answers at once; this only bounds a surprise
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = static_cast<std::uint8_t>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by TCP state: with only the listen bit set, accepted connections on the
  // same port, whose uid may differ, stay out of the dump.
  request.req.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return failErrno(errno, "netlink send");
  }

  alignas(nlmsghdr) char buf[32768];
  // A dump may span several datagrams, so only its DONE message ends it with success; returning
  // after the first could miss an owner.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno, "netlink receive");
    if (n == 0) return failErrno(EPROTO, "netlink receive");
    // NLMSG_NEXT and friends are C casts; the same walk, spelled out.
    constexpr size_t kAlign = NLMSG_ALIGNTO;
    auto aligned = [](size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); };
    const size_t header = aligned(sizeof(nlmsghdr));
    for (size_t off = 0; off + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > static_cast<size_t>(n)) break;
      const char* data = buf + off + header;
      // Advancing before the type checks lets the "continue" below move on to the next message.
      // Lengths round up to the alignment of 4, so 17 becomes 20.
      off += aligned(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = reinterpret_cast<const nlmsgerr*>(data);
        return failErrno(e->error < 0 ? -e->error : EPROTO, "netlink dump");
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < header + sizeof(inet_diag_msg)) continue;
      const auto* m = reinterpret_cast<const inet_diag_msg*>(data);
      if (ntohs(m->id.idiag_sport) == port && acceptsLoopback(*m)) owners.push_back(m->idiag_uid);
    }
  }
}

}  // namespace

Result<std::vector<uid_t>> loopbackListenerOwners(std::uint16_t port) {
  std::vector<uid_t> owners;
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = collectOwners(family, port, owners); !r) return fail(r.error());
  }
  return owners;
}

Result<void> checkManagementListener(std::int64_t port) {
  const std::string what = "VPN control port " + std::to_string(port);
  // Tested before the cast to 16 bits, which would turn 65537 into port 1.
  if (port < 1 || port > 65535) return fail("cannot find the owner of " + what);
  auto owners = loopbackListenerOwners(static_cast<std::uint16_t>(port));
  if (!owners) return fail(Error::wrap("cannot check the owner of " + what, owners.error()));
  if (owners->empty()) return fail("cannot find the owner of " + what);
  // One foreign uid is enough to refuse, even when root owns another listener in the list.
  for (uid_t uid : *owners) {
    if (uid != 0 && uid != ::getuid())
      return fail(ErrorCode::kForeignListener, what + " is owned by uid " + std::to_string(uid));
  }
  return {};
}

bool isForeignListener(const Error& err) {
  return err.hasCode(ErrorCode::kForeignListener);
}

}  // namespace pelmar
