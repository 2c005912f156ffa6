#include "helper/resolved_link.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/fd_io.h"
#include "base/sd_bus_library.h"
#include "base/unique_fd.h"
#include "helper/abort_signals.h"
#include "helper/session_files.h"

namespace pelmar {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Each call is answered in about a millisecond; this only bounds a hung bus.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;
// resolved learns of a new device from the kernel on its own schedule: a link
// it does not know yet is asked again, this often, this far apart.
constexpr int kUnknownLinkTries = 50;
constexpr auto kUnknownLinkPause = std::chrono::milliseconds(20);

struct BusDeleter {
  void operator()(sd_bus* b) const { sdBusLibrary()->flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sdBusLibrary()->message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct BusError {
  sd_bus_error e{};  // SD_BUS_ERROR_NULL: no name, no message, nothing to free
  ~BusError() { sdBusLibrary()->error_free(&e); }
};

Error notRunning() {
  return Error::system(ENOENT, "systemd-resolved is not running");
}

Result<Bus> openBus(const std::string& address) {
  const SdBusLibrary* sd = sdBusLibrary();
  if (sd == nullptr) return fail(notRunning());
  sd_bus* raw = nullptr;
  if (int r = sd->bus_new(&raw); r < 0)
    return fail(Error(std::string("cannot reach the system bus: ") + std::strerror(-r)));
  Bus bus(raw);
  sd->set_address(bus.get(), address.c_str());
  sd->set_bus_client(bus.get(), 1);
  sd->set_method_call_timeout(bus.get(), kCallTimeoutUsec);
  if (int r = sd->start(bus.get()); r < 0) {
    if (r == -ENOENT || r == -ECONNREFUSED) return fail(notRunning());
    return fail(Error("cannot reach the system bus: " + std::string(std::strerror(-r))));
  }
  return bus;
}

// Builds a call with fill(), sends it, and retries while resolved does not
// know the link yet.
template <class Fill>
Result<void> call(sd_bus* bus, const char* method, Clock& clock, Fill fill) {
  for (int attempt = 1;; ++attempt) {
    sd_bus_message* raw = nullptr;
    int r = sdBusLibrary()->message_new_method_call(bus, &raw, kService, kPath, kManager, method);
    if (r < 0) return fail(Error(std::string(method) + ": " + std::strerror(-r)));
    Message m(raw);
    if (r = fill(m.get()); r < 0) return fail(Error(std::string(method) + ": " + std::strerror(-r)));
    BusError err;
    r = sdBusLibrary()->call(bus, m.get(), 0, &err.e, nullptr);
    if (r >= 0) return {};
    if (r == -EINTR) {
      if (auto going = checkHelperNotInterrupted(); !going) return going;
      continue;
    }
    if (sdBusLibrary()->error_has_name(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sdBusLibrary()->error_has_name(&err.e, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      return fail(notRunning());
    }
    if (sdBusLibrary()->error_has_name(&err.e, "org.freedesktop.resolve1.NoSuchLink") && attempt < kUnknownLinkTries) {
      clock.sleep(kUnknownLinkPause);
      continue;
    }
    const std::string why = sdBusLibrary()->error_is_set(&err.e) && err.e.message ? err.e.message : std::strerror(-r);
    return fail(Error(std::string(method) + ": " + why));
  }
}

int fillDNS(sd_bus_message* m, int ifindex, const PushedDNS& dns) {
  int r = sdBusLibrary()->message_append(m, "i", ifindex);
  if (r >= 0) r = sdBusLibrary()->message_open_container(m, 'a', "(iay)");
  for (const auto& s : dns.servers) {
    if (r >= 0) r = sdBusLibrary()->message_open_container(m, 'r', "iay");
    if (r >= 0) r = sdBusLibrary()->message_append(m, "i", s.family);
    if (r >= 0) r = sdBusLibrary()->message_append_array(m, 'y', s.addr, s.family == AF_INET ? 4 : 16);
    if (r >= 0) r = sdBusLibrary()->message_close_container(m);
  }
  if (r >= 0) r = sdBusLibrary()->message_close_container(m);
  return r;
}

int fillDomains(sd_bus_message* m, int ifindex, const PushedDNS& dns) {
  int r = sdBusLibrary()->message_append(m, "i", ifindex);
  if (r >= 0) r = sdBusLibrary()->message_open_container(m, 'a', "(sb)");
  for (const auto& d : dns.domains) {
    if (r >= 0) r = sdBusLibrary()->message_append(m, "(sb)", d.c_str(), 1);  // routing only
  }
  // A full tunnel takes every name ("~."): no link with a routing domain of
  // its own, nor any other default route for names, is asked while it is up.
  if (dns.redirectGateway && r >= 0) r = sdBusLibrary()->message_append(m, "(sb)", ".", 1);
  if (r >= 0) r = sdBusLibrary()->message_close_container(m);
  return r;
}

// The answer to one of the calls sent together.
struct Reply {
  const char* method = "";
  bool done = false;
  std::string errorName;
  std::string errorMessage;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* reply = static_cast<Reply*>(userdata);
  reply->done = true;
  if (const sd_bus_error* e = sdBusLibrary()->message_get_error(m); e != nullptr) {
    reply->errorName = e->name != nullptr ? e->name : "error";
    reply->errorMessage = e->message != nullptr ? e->message : reply->errorName;
  }
  return 0;
}

// SetLinkDNS, SetLinkDomains and SetLinkDefaultRoute sent at once, then their
// answers awaited: one trip through the bus instead of three. Each call is
// bounded by the bus's call time-out; sd-bus turns a missing answer into an
// error reply. `replies` belongs to the caller and outlives the bus.
Result<void> sendTogether(sd_bus* bus, int ifindex, const PushedDNS& dns, std::array<Reply, 3>& replies) {
  const bool defaultRoute = dns.redirectGateway || dns.domains.empty();
  replies = {Reply{"SetLinkDNS"}, Reply{"SetLinkDomains"}, Reply{"SetLinkDefaultRoute"}};
  for (auto& reply : replies) {
    sd_bus_message* raw = nullptr;
    int r = sdBusLibrary()->message_new_method_call(bus, &raw, kService, kPath, kManager, reply.method);
    if (r < 0) return fail(Error(std::string(reply.method) + ": " + std::strerror(-r)));
    Message m(raw);
    if (&reply == &replies[0]) {
      r = fillDNS(m.get(), ifindex, dns);
    } else if (&reply == &replies[1]) {
      r = fillDomains(m.get(), ifindex, dns);
    } else {
      r = sdBusLibrary()->message_append(m.get(), "ib", ifindex, defaultRoute ? 1 : 0);
    }
    if (r >= 0) r = sdBusLibrary()->call_async(bus, nullptr, m.get(), onReply, &reply, 0);
    if (r < 0) return fail(Error(std::string(reply.method) + ": " + std::strerror(-r)));
  }
  while (!(replies[0].done && replies[1].done && replies[2].done)) {
    int r = sdBusLibrary()->process(bus, nullptr);
    if (r > 0) continue;
    if (r >= 0) r = sdBusLibrary()->wait(bus, UINT64_MAX);
    // A signal ends the wait early: a stop signal ends the start, any other is waited through.
    if (r == -EINTR) {
      if (auto going = checkHelperNotInterrupted(); !going) return going;
      continue;
    }
    if (r < 0) return fail(Error(std::string("system bus: ") + std::strerror(-r)));
  }
  return {};
}

void revert(sd_bus* bus, int ifindex, Clock& clock) {
  (void)call(bus, "RevertLink", clock,
             [&](sd_bus_message* m) { return sdBusLibrary()->message_append(m, "i", ifindex); });
}

}  // namespace

// The device's index, when its driver is tun (a name in the log that is not
// a tun or tap device is not the tunnel's). Asked of the device itself, since
// /sys may show another network namespace.
int tunDeviceIndex(const std::string& device) {
  if (device.empty() || device.size() >= IFNAMSIZ) return 0;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return 0;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, device.data(), device.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock.get(), SIOCETHTOOL, &req) != 0) return 0;
  if (std::string_view(info.driver, strnlen(info.driver, sizeof info.driver)) != "tun") return 0;
  return static_cast<int>(::if_nametoindex(device.c_str()));
}

Result<void> applyToResolvedLink(int ifindex, const PushedDNS& dns, Clock& clock, const std::string& busAddress) {
  if (dns.servers.empty()) return {};
  std::array<Reply, 3> replies;  // before the bus: its callbacks point here
  auto bus = openBus(busAddress);
  if (!bus) return fail(bus.error());
  for (int attempt = 1;; ++attempt) {
    if (auto sent = sendTogether(bus->get(), ifindex, dns, replies); !sent) {
      // An interrupted start stops its tunnel: the link goes with it.
      if (checkHelperNotInterrupted()) revert(bus->get(), ifindex, clock);
      return sent;
    }
    const auto failed =
        std::find_if(replies.begin(), replies.end(), [](const Reply& r) { return !r.errorName.empty(); });
    if (failed == replies.end()) return {};
    if (failed->errorName == SD_BUS_ERROR_SERVICE_UNKNOWN || failed->errorName == SD_BUS_ERROR_NAME_HAS_NO_OWNER) {
      return fail(notRunning());
    }
    // resolved learns of a new device from the kernel on its own schedule.
    if (failed->errorName == "org.freedesktop.resolve1.NoSuchLink" && attempt < kUnknownLinkTries) {
      clock.sleep(kUnknownLinkPause);
      continue;
    }
    revert(bus->get(), ifindex, clock);
    return fail(Error(std::string(failed->method) + ": " + failed->errorMessage));
  }
}

// The first kPushedDNSLogLimit bytes of the session's log. The session
// directory is root's alone; the file is opened without following a link and
// must be a regular file.
Result<std::string> readSessionLog(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fail(Error::system(errno, "cannot read " + path + ": " + std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error("cannot read " + path));
  // Read to its end or the limit: OpenVPN may still append.
  auto text = readUpTo(fd.get(), kPushedDNSLogLimit, path);
  if (!text) return fail(Error("cannot " + text.error().text()));
  return text;
}

void applyPushedDNS(const std::string& sessionDir, std::ostream& err, Clock& clock, const std::string& busAddress) {
  auto log = readSessionLog(sessionDir + "/" + kOpenVPNLogFile);
  if (!log) {
    if (log.error().isNotExist()) return;  // no log, nothing known to be pushed
    err << "DNS servers from the VPN were not applied: " << log.error().text() << '\n';
    return;
  }
  const PushedDNS dns = parsePushedDNS(*log);
  if (const std::string line = ignoredDNSLine(dns); !line.empty()) err << line << '\n';
  if (dns.servers.empty()) return;
  const int ifindex = tunDeviceIndex(dns.device);
  if (ifindex <= 0) {
    err << "DNS servers from the VPN were not applied: the tunnel's network device is unknown\n";
    return;
  }
  if (auto applied = applyToResolvedLink(ifindex, dns, clock, busAddress); !applied) {
    if (!checkHelperNotInterrupted()) return;  // the start ends and says why
    if (applied.error().isNotExist()) {
      err << kResolvedNotRunning << '\n';
    } else {
      err << "DNS servers from the VPN were not applied: " << applied.error().text() << '\n';
    }
  }
  err.flush();
}

}  // namespace pelmar
