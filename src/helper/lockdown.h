#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/process.h"
#include "policy/lockdown_rules.h"
#include "policy/policy.h"
#include "profile/validate_profile.h"
#include "rootcheck/helper_records.h"

namespace pelmar {

// The table in force, as "nft -j list table inet pelmar_lockdown" prints it;
// nothing when there is none (or nft cannot list it).
std::optional<std::string> listLockdown(ProcessRunner& runner);

// Loads the policy's table in one transaction, keeping the elements of the
// listing whose tunnels still run (running: is that session directory's
// OpenVPN alive). Error: "cannot load the lockdown rules: <why>".
Result<void> loadLockdown(const Policy& policy, const std::optional<std::string>& listing, ProcessRunner& runner,
                          const std::function<bool(const std::string& sessionDir)>& running);

// The root command the boot unit, the package and the administrator run:
// reads the policy and loads its table, or deletes it when lockdown is off.
// Prints "lockdown on" or "lockdown off". Takes no arguments and refuses
// anyone but root ("lockdown-load requires root").
Result<void> lockdownLoadCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env);

// Answers a lockdown request of the caller (uid caller, for the journal):
// "check" compares the table in force with the policy; "captive-portal"
// opens the policy's exception for its minutes (the kernel ends it). Errors:
// "invalid privileged VPN request", "cannot read the lockdown policy: <why>",
// "the administrator's policy allows no captive-portal exception", "lockdown
// does not hold", "cannot open the captive-portal exception: <why>".
Result<LockdownReply> answerLockdownRequest(const LockdownRequest& request, uid_t caller, ProcessRunner& runner);

// Called under the helper lock before OpenVPN starts. When lockdown holds
// (its table exists, or the policy asks for it and it is loaded now), lets
// the profile's endpoint through for this session, and takes out the
// elements of tunnels that no longer run, in one transaction. A host name
// is resolved here; every address it has is let through. Error:
// "cannot let the VPN server through lockdown: <why>".
Result<void> admitTunnelEndpoint(const std::string& sessionDir, const CheckedProfile& profile, const Env& env);

// Once the tunnel is connected: lets its tun device through, when lockdown
// holds. Error: "cannot let the VPN tunnel through lockdown: <why>".
Result<void> admitTunnelDevice(const std::string& sessionDir, const std::string& device, const Env& env);

// Once the tunnel is connected, from what OpenVPN's log says (its tun
// device, whether the server took the default route and gave IPv6): the
// device let through lockdown, and IPv6 kept inside a full tunnel.
Result<void> keepTrafficInTunnel(const std::string& sessionDir, const Env& env);

// On a full tunnel that carries no IPv6: routes ::/1 and 8000::/1 into the
// tun device, where IPv6 ends instead of going around the tunnel. The routes
// go with the device. Nothing to do on a kernel without IPv6. Error: "cannot keep IPv6 inside the VPN tunnel: <why>".
Result<void> routeIPv6IntoTunnel(const std::string& device);

}  // namespace pelmar
