#pragma once

#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "helper/pushed_dns.h"

namespace pelmar {

// The system bus, always at its fixed place: the helper runs as root and takes
// no address from its environment.
inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

inline constexpr const char* kResolvedNotRunning =
    "DNS servers from the VPN were not applied: systemd-resolved is not running";

// Gives the link `ifindex` the pushed servers and domains through
// systemd-resolved (org.freedesktop.resolve1): SetLinkDNS, SetLinkDomains and
// SetLinkDefaultRoute, sent together on one connection; the domains as
// routing-only domains ("~corp.example"); the link becomes the default DNS
// route when the server redirected the default gateway or pushed servers
// without domains. With no servers nothing is done. When any call fails the
// link is reverted, so it is never left half set. An error whose errno is
// ENOENT (isNotExist) means that resolved is not running: no bus, or nobody
// owns the name on it; no other error carries an errno.
Result<void> applyToResolvedLink(int ifindex, const PushedDNS& dns, Clock& clock,
                                 const std::string& busAddress = kSystemBusAddress);

// The helper's step between "CONNECTED" and the reply: reads what the server
// pushed from the session's openvpn.log and applies it to the tun device.
// Never fails the start: whatever goes wrong is one line on `err` (at most
// one for settings that were ignored, and one when nothing could be applied);
// nothing pushed, nothing done and nothing said.
// The device's index when its driver is tun, else 0: a name in OpenVPN's log
// (written as nobody) that is not a tun device is not the tunnel's.
int tunDeviceIndex(const std::string& device);

// The first kPushedDNSLogLimit bytes of a session's OpenVPN log (root's
// directory; opened without following a link; a regular file). Errors:
// "cannot read <path>: <reason>", "cannot read <path>".
Result<std::string> readSessionLog(const std::string& path);

void applyPushedDNS(const std::string& sessionDir, std::ostream& err, Clock& clock,
                    const std::string& busAddress = kSystemBusAddress);

}  // namespace pelmar
