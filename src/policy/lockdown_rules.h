#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"

namespace pelmar {

// Lockdown's rules live in a table of their own, apart from the helper's
// control-port table "inet pelmar", so loading or replacing one never touches
// the other or anyone else's rules. Its three base chains drop what they do
// not accept, for IPv4 and IPv6 alike; the helper fills its sets as tunnels
// start.
inline constexpr const char* kLockdownTable = "pelmar_lockdown";

// A Pelmar tun device, and a VPN endpoint a tunnel uses; each names the
// helper's session directory it belongs to ("session-" and letters and digits).
struct TunnelElement {
  std::string Device;
  std::string Session;
  bool operator==(const TunnelElement&) const = default;
};

struct EndpointElement {
  bool V6 = false;
  std::string Address;  // as inet_ntop writes it
  std::string Proto;    // "udp" or "tcp"
  int Port = 0;
  std::string Session;
  bool operator==(const EndpointElement&) const = default;
};

struct LockdownElements {
  std::vector<TunnelElement> Tunnels;
  std::vector<EndpointElement> Endpoints;
  bool operator==(const LockdownElements&) const = default;
};

// What may reach an nft script: an interface name (1 to 15 letters, digits,
// ".", "-", "_"), a session directory's name, and an endpoint whose address
// parses as IPv4 or IPv6 (normalised), protocol "udp" or "tcp", port 1 to 65535.
bool validDeviceName(std::string_view name);
bool validSessionName(std::string_view name);
std::optional<EndpointElement> endpointElement(std::string_view address, std::string_view proto, int port,
                                               std::string_view session);

// The rules of each base chain, in order, as nft text.
struct LockdownChains {
  std::vector<std::string> Input;
  std::vector<std::string> Output;
  std::vector<std::string> Forward;
};
LockdownChains lockdownChains(const Policy& policy);

// The nft script that replaces the table in one transaction: created if
// missing, deleted, made anew from the policy, and the kept elements added.
std::string lockdownLoadScript(const Policy& policy, const LockdownElements& kept);

// The nft script that deletes the table (none is no error).
std::string lockdownRemoveScript();

// The nft script that removes and adds set elements in one transaction.
std::string lockdownElementsScript(const LockdownElements& remove, const LockdownElements& add);

// The nft script that opens the captive-portal exception for so many minutes.
std::string captiveExceptionScript(int minutes);

// The valid elements of the sets in "nft -j list table inet pelmar_lockdown"
// output; anything else in it is skipped.
LockdownElements lockdownElementsFromListing(std::string_view listing);

// How the table in force (that listing) compares with the policy.
enum class LockdownInForce { Missing, Matches, Differs };
LockdownInForce compareLockdown(std::string_view listing, const Policy& policy);

}  // namespace pelmar
