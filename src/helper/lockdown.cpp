/*
 * Holds network traffic to the VPN by feeding scripts to the nft program and, for IPv6, by adding
 * kernel routes over netlink. The nft table itself is the shared state: it is listed afresh
 * whenever it is needed, and nothing about it is remembered here between calls. Its tunnel and
 * endpoint elements carry a session name, which lets a later load or tunnel start tell running
 * sessions from ended ones. A start calls admitTunnelEndpoint before OpenVPN runs and
 * keepTrafficInTunnel once it is connected, while lockdownLoadCommand and answerLockdownRequest
 * serve requests from outside a start.
 */
#include "helper/lockdown.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/directories.h"
#include "base/journal.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "helper/management_guard.h"
#include "helper/pushed_dns.h"
#include "helper/resolved_link.h"
#include "helper/session_files.h"
#include "helper/session_process.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_lock.h"
#include "rootcheck/root_checks.h"

namespace pelmar {

namespace {

// The table with its rules and a few elements per tunnel: small.
constexpr size_t kListingCap = 1 << 20;
// A load may wait for a tunnel start that holds the helper lock.
constexpr auto kLoadLockWait = std::chrono::seconds(60);
// Addresses a remote's host name may bring in.
constexpr size_t kMaxEndpointAddresses = 16;

// Runs an nft script; its first line of complaint is the error.
Result<void> applyScript(const std::string& script, ProcessRunner& runner) {
  // The program is checked before it runs, because it runs with the helper's root rights.
  if (auto ok = rootOwnedPath(kNftProgram, true); !ok) return fail(ok.error().text() + "; " + kNftMissingHint);
  // "-f -" makes nft read the script from standard input, so no temporary file is needed. nft
  // applies one such input as a single transaction: if a statement fails, none of the script takes
  // effect.
  ProcessCommand apply = nftCommand({"-f", "-"});
  apply.input = script;
  apply.captureOutput = true;
  apply.stderrToOutput = true;
  apply.outputCap = 4096;
  auto applied = runner.run(apply);
  if (!applied) return fail(applied.error());
  if (applied->exitStatus == 0) return {};
  // nft follows its message with the offending script text and markers, so only the first line is
  // kept. Without a newline, find gives npos and the whole output is used; with no output, the
  // error holds just the exit description.
  std::string_view said = applied->output.view();
  said = trimSpace(said.substr(0, said.find('\n')));
  return fail("nft: " + describeExit(*applied) + (said.empty() ? "" : ": " + printable(said)) + "; " + kNftFailedHint);
}

// The name under which a session's elements are stored: "/run/pelmar/abc" gives "abc", and a path
// without a slash is returned whole.
std::string sessionName(const std::string& sessionDir) {
  const size_t slash = sessionDir.rfind('/');
  return slash == std::string::npos ? sessionDir : sessionDir.substr(slash + 1);
}

// The counterpart of sessionName: "/run/pelmar/abc" gives "/run/pelmar". Joining both results with
// "/" must lead back to the session directory, because partition builds the path it tests that
// way; "/abc" gives an empty string, which still joins to "/abc".
std::string runtimeDirOf(const std::string& sessionDir) {
  const size_t slash = sessionDir.rfind('/');
  return slash == std::string::npos ? "." : sessionDir.substr(0, slash);
}

// The elements of the listing whose tunnels are gone (keep: they still run).
LockdownElements partition(const std::string& listing, const std::string& runtimeDir, const std::string& current,
                           const std::function<bool(const std::string& sessionDir)>& running, bool keep) {
  // Starts from every element in the listing and erases the unwanted half, so calls with keep true
  // and keep false split the same listing between them.
  LockdownElements all = lockdownElementsFromListing(listing);
  // The current session never counts as gone: its OpenVPN may not be running yet, and its elements
  // must not be taken for leftovers.
  const auto gone = [&](const std::string& session) {
    return session != current && !running(runtimeDir + "/" + session);
  };
  // With keep true, an ended session gives true == true and is erased. With keep false, a running
  // one gives false == false and is erased, which leaves the ended ones.
  std::erase_if(all.Tunnels, [&](const TunnelElement& e) { return gone(e.Session) == keep; });
  std::erase_if(all.Endpoints, [&](const EndpointElement& e) { return gone(e.Session) == keep; });
  return all;
}

// The liveness test handed to loadLockdown and partition outside of callers that bring their own.
bool runs(const std::string& dir) {
  return sessionProcessRuns(dir);
}

// The table in force; when there is none but the policy asks for it, the table loaded now.
Result<std::optional<std::string>> lockdownInForce(ProcessRunner& runner) {
  // Three outcomes matter to the caller: an error, an empty optional when lockdown does not apply,
  // and a listing when it does.
  if (std::optional<std::string> listing = listLockdown(runner)) return listing;
  auto policy = readPolicy();
  // A policy that cannot be read leaves things as they are: no table was loaded, none is made up.
  if (!policy || !*policy || !(*policy)->Lockdown) return std::optional<std::string>();
  // No listing is passed, so the fresh table starts without elements kept from earlier tunnels.
  if (auto loaded = loadLockdown(**policy, std::nullopt, runner, runs); !loaded) return fail(loaded.error());
  journal(JournalPriority::Notice, std::string("lockdown rules loaded from ") + kPolicyFile + " before a tunnel start");
  // An empty string, not an empty optional: the table now exists but has no elements worth
  // parsing. An empty optional would make admitTunnelEndpoint skip the endpoint, and the new table
  // would then lack it.
  return std::optional<std::string>(std::string());
}

// Turns a host name or a literal address into address texts, IPv4 and IPv6 alike, in the
// resolver's order.
Result<std::vector<std::string>> resolveRemote(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from returning the same address once per type, which
  // would use up the address limit with duplicates.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); r != 0)
    return fail("cannot resolve " + host + ": " + ::gai_strerror(r));
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr && out.size() < kMaxEndpointAddresses; a = a->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, raw, text.data(), text.size()) != nullptr) {
      out.emplace_back(text.data());
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return fail("cannot resolve " + host + ": no address");
  return out;
}

}  // namespace

// An untrusted path, a failed run and a missing table all give the same empty result, so callers
// cannot tell them apart.
std::optional<std::string> listLockdown(ProcessRunner& runner) {
  if (!rootOwnedPath(kNftProgram, true)) return std::nullopt;
  ProcessCommand list = nftCommand({"-j", "list", "table", "inet", kLockdownTable});
  list.captureOutput = true;
  list.outputCap = kListingCap;
  auto listed = runner.run(list);
  // Output beyond the cap is refused whole, since a cut-off JSON listing could not be read
  // reliably.
  if (!listed || listed->exitStatus != 0 || listed->outputTooLarge) return std::nullopt;
  return std::string(listed->output.view());
}

Result<void> loadLockdown(const Policy& policy, const std::optional<std::string>& listing, ProcessRunner& runner,
                          const std::function<bool(const std::string& sessionDir)>& running) {
  // The empty current name exempts no named session, so each element stays only if running says
  // its tunnel is alive. Without a listing there is nothing to carry over.
  const LockdownElements kept = listing ? partition(*listing, kRuntimeDir, "", running, true) : LockdownElements{};
  if (auto applied = applyScript(lockdownLoadScript(policy, kept), runner); !applied)
    return fail(Error::wrap("cannot load the lockdown rules", applied.error()));
  return {};
}

Result<void> lockdownLoadCommand(const std::vector<std::string>&, std::ostream& out, const Env& env) {
  if (::geteuid() != 0) return fail("lockdown-load requires root");
  auto policy = readPolicy();
  // A policy that cannot be read ends the command here, before the table is touched; it is not
  // treated as lockdown off.
  if (!policy) return fail(policy.error());
  if (auto made = makeDirAll(kRuntimeDir, 0700); !made) return made;
  if (auto ok = rootOwnedPath(kRuntimeDir, false); !ok) return ok;
  // Not while a tunnel start adds its elements.
  auto lock = acquireHelperLockWithin(kRuntimeDir, kLoadLockWait, env.clock());
  if (!lock) return fail(lock.error());
  ProcessRunner& runner = env.runner();
  if (*policy && (*policy)->Lockdown) {
    // The listing is taken under the lock, so elements added by a start that just finished are
    // carried into the new table.
    if (auto loaded = loadLockdown(**policy, listLockdown(runner), runner, runs); !loaded) return loaded;
    journal(JournalPriority::Notice, std::string("lockdown rules loaded from ") + kPolicyFile);
    out << "lockdown on\n";
    return {};
  }
  // Reached both when there is no policy and when the policy has lockdown off.
  if (auto removed = applyScript(lockdownRemoveScript(), runner); !removed)
    return fail(Error::wrap("cannot remove the lockdown rules", removed.error()));
  journal(JournalPriority::Notice, std::string("lockdown off: no rules loaded (") + kPolicyFile + ")");
  out << "lockdown off\n";
  return {};
}

Result<LockdownReply> answerLockdownRequest(const LockdownRequest& request, uid_t caller, ProcessRunner& runner) {
  if (request.Lockdown != kLockdownCheck && request.Lockdown != kLockdownCaptivePortal)
    return fail("invalid privileged VPN request");
  auto read = readPolicy();
  if (!read) return fail(Error::wrap("cannot read the lockdown policy", read.error()));
  // An absent policy file counts as a default Policy, unlike an unreadable one, which was refused
  // above.
  const Policy policy = read->value_or(Policy{});
  const std::optional<std::string> listing = listLockdown(runner);
  LockdownReply reply;
  // Without a listing there is nothing to compare, so the answer is Missing whatever the policy
  // says.
  switch (listing ? compareLockdown(*listing, policy) : LockdownInForce::Missing) {
    case LockdownInForce::Matches:
      reply.InForce = "matches";
      break;
    case LockdownInForce::Differs:
      reply.InForce = "differs";
      break;
    case LockdownInForce::Missing:
      reply.InForce = "missing";
      break;
  }
  if (request.Lockdown == kLockdownCheck) return reply;
  if (policy.CaptiveMinutes == 0) return fail("the administrator's policy allows no captive-portal exception");
  // The exception goes into an existing table, so one must be listed. A table that differs from
  // the policy is enough; InForce still reports the difference.
  if (!listing) return fail("lockdown does not hold");
  if (auto opened = applyScript(captiveExceptionScript(policy.CaptiveMinutes), runner); !opened)
    return fail(Error::wrap("cannot open the captive-portal exception", opened.error()));
  journal(JournalPriority::Warning, "captive-portal exception opened for uid " + std::to_string(caller) + " for " +
                                        std::to_string(policy.CaptiveMinutes) +
                                        " minutes: DNS and web traffic may leave outside the VPN");
  reply.Minutes = policy.CaptiveMinutes;
  return reply;
}

Result<void> admitTunnelEndpoint(const std::string& sessionDir, const CheckedProfile& profile, const Env& env) {
  const auto failed = [](const Error& e) -> Result<void> {
    return fail(Error::wrap("cannot let the VPN server through lockdown", e));
  };
  ProcessRunner& runner = env.runner();
  auto listing = lockdownInForce(runner);
  if (!listing) return failed(listing.error());
  // Tests the inner optional: success without a table means lockdown does not apply, and the host
  // name is not even looked up.
  if (!*listing) return {};
  const std::string session = sessionName(sessionDir);
  auto addresses = resolveRemote(profile.Remote);
  if (!addresses) return failed(addresses.error());
  LockdownElements add;
  // An address that yields no element is skipped; the start fails only if none is left.
  for (const std::string& address : *addresses) {
    // The profile template holds every tunnel to UDP.
    if (auto e = endpointElement(address, "udp", profile.Port, session)) add.Endpoints.push_back(*e);
  }
  if (add.Endpoints.empty()) return failed(Error("no usable address for " + profile.Remote));
  // Ended sessions only; this session and other running tunnels are left out of the removal list.
  const LockdownElements stale = partition(**listing, runtimeDirOf(sessionDir), session, runs, false);
  if (auto applied = applyScript(lockdownElementsScript(stale, add), runner); !applied) return failed(applied.error());
  return {};
}

Result<void> admitTunnelDevice(const std::string& sessionDir, const std::string& device, const Env& env) {
  const auto failed = [](const Error& e) -> Result<void> {
    return fail(Error::wrap("cannot let the VPN tunnel through lockdown", e));
  };
  ProcessRunner& runner = env.runner();
  // Without a table the device name does not matter, so an unknown device is an error only under
  // lockdown.
  if (!listLockdown(runner)) return {};
  if (!validDeviceName(device)) return failed(Error("the tunnel's network device is unknown"));
  const LockdownElements add{.Tunnels = {{.Device = device, .Session = sessionName(sessionDir)}}};
  if (auto applied = applyScript(lockdownElementsScript({}, add), runner); !applied) return failed(applied.error());
  return {};
}

Result<void> keepTrafficInTunnel(const std::string& sessionDir, const Env& env) {
  auto log = readSessionLog(sessionDir + "/" + kOpenVPNLogFile);
  const PushedDNS pushed = log ? parsePushedDNS(*log) : PushedDNS{};
  // A name without a positive tun index becomes empty, so both steps below see an unknown device
  // and not a doubtful name from the log.
  const std::string device = tunDeviceIndex(pushed.device) > 0 ? pushed.device : std::string();
  if (auto admitted = admitTunnelDevice(sessionDir, device, env); !admitted) return admitted;
  // Needed only when the server took the default route but gave no IPv6: IPv6 would otherwise keep
  // using the ordinary network beside the tunnel.
  if (pushed.redirectGateway && !pushed.ipv6) return routeIPv6IntoTunnel(device);
  return {};
}

Result<void> routeIPv6IntoTunnel(const std::string& device) {
  const auto failed = [](const std::string& why) -> Result<void> {
    return fail("cannot keep IPv6 inside the VPN tunnel: " + why);
  };
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) return {};  // no IPv6 at all
  // if_nametoindex returns 0 for an unknown name, so 0 stands for every unusable device here:
  // empty, too long for the kernel, or not present.
  const unsigned int index = device.empty() || device.size() >= IFNAMSIZ ? 0 : ::if_nametoindex(device.c_str());
  if (index == 0) return failed("the tunnel's network device is unknown");
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return failed(std::string("netlink: ") + std::strerror(errno));
  // Bounds the wait for each kernel answer; after two seconds recv fails and the start gets an
  // error instead of hanging.
  timeval bound{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // ::/1 and 8000::/1: more specific than any default route, so every IPv6
  // destination without a route of its own goes into the tunnel.
  for (const unsigned char first : {0x00, 0x80}) {
    // Header, route and attributes lie in one zeroed block, because netlink expects them back to
    // back in a single message.
    struct Request {
      nlmsghdr header;
      rtmsg route;
      std::array<char, 64> attributes;
    } request{};
    request.header.nlmsg_type = RTM_NEWROUTE;
    // NLM_F_ACK makes the kernel answer on success too, which the recv below relies on. CREATE
    // with REPLACE lets a repeated call succeed where the route already exists.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    request.header.nlmsg_seq = first + 1U;
    request.route.rtm_family = AF_INET6;
    request.route.rtm_dst_len = 1;
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RTPROT_STATIC;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_UNICAST;
    // Running size of the message. It starts at 28 (16 header, 12 route); the 16-byte destination
    // adds 20 and the 4-byte device index adds 8, so it ends at 56, within the 64 bytes set aside
    // for attributes.
    size_t length = NLMSG_LENGTH(sizeof(rtmsg));
    // Appends one attribute at the next aligned offset. rta_len counts the attribute's own header
    // and data without padding, while length advances by the padded size.
    const auto attribute = [&](unsigned short type, const void* data, size_t size) {
      auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
      rta->rta_type = type;
      rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
      std::memcpy(reinterpret_cast<char*>(rta) + RTA_LENGTH(0), data, size);
      length = NLMSG_ALIGN(length) + RTA_ALIGN(rta->rta_len);
    };
    std::array<unsigned char, 16> destination{};
    // With a prefix length of 1 only the top bit counts: 0x00 gives ::/1 and 0x80 gives 8000::/1,
    // together the whole IPv6 space.
    destination[0] = first;
    attribute(RTA_DST, destination.data(), destination.size());
    const uint32_t oif = index;
    attribute(RTA_OIF, &oif, sizeof oif);
    // Set only now, since the length is final once both attributes are in.
    request.header.nlmsg_len = static_cast<uint32_t>(length);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return failed(std::string("netlink: ") + std::strerror(errno));
    std::array<char, 1024> answer{};
    const ssize_t n = ::recv(sock.get(), answer.data(), answer.size(), 0);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
      return failed(std::string("netlink: ") + (n < 0 ? std::strerror(errno) : "short answer"));
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
    // An acknowledgement also arrives as NLMSG_ERROR, with error 0 for success, so this type alone
    // does not mean failure.
    if (reply->nlmsg_type != NLMSG_ERROR) return failed("netlink: unexpected answer");
    const auto* error = reinterpret_cast<const nlmsgerr*>(answer.data() + NLMSG_ALIGN(sizeof(nlmsghdr)));
    // The kernel sends a negated errno value, hence the sign change before strerror.
    if (error->error != 0) return failed(std::string("netlink: ") + std::strerror(-error->error));
  }
  return {};
}

}  // namespace pelmar
