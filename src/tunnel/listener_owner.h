#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace pelmar {

// Who may own the management listener: root (OpenVPN binds it before it
// drops to nobody) and this process's real user (a listener of one's own is
// no attack). Any local user can bind a free loopback port before OpenVPN
// does, and "openvpn --daemon" still exits 0 then; so before a byte (the
// password) is written, the kernel is asked (sock_diag) who owns the TCP
// listener on 127.0.0.1:port. The listener, not the accepted socket: the
// sockets OpenVPN accepts after its privilege drop belong to nobody. Only one
// listener can hold the address, so the one found is the one that accepted.
// Errors: "VPN control port <port> is owned by uid <uid>", "cannot find the
// owner of VPN control port <port>" and "cannot check the owner of VPN
// control port <port>: <cause>".
Result<void> checkManagementListener(std::int64_t port);

// True for checkManagementListener's "is owned by uid" error (also when it
// is the cause of another): a listener of a uid other than root and ours
// cannot be the OpenVPN the record names, which binds its listener as root.
bool isForeignListener(const Error& err);

// The owners of every TCP listener (IPv4 or IPv6) on the port that accepts
// connections to 127.0.0.1, as the kernel reports them through sock_diag;
// empty when nothing listens there. Errors are the netlink failure.
Result<std::vector<uid_t>> loopbackListenerOwners(std::uint16_t port);

}  // namespace pelmar
