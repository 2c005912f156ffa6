#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/process.h"

namespace pelmar {

// OpenVPN's management interface serves one client at a time and never drops
// one that stays silent, and its port is in OpenVPN's command line for anyone
// to read: any local user could hold it and lock the desktop user out of its
// own tunnel. So each tunnel's port admits only root and the desktop user,
// by a firewall rule on the owner of the connecting socket (nftables
// "meta skuid" in the output hook, which sees a loopback connection's packets
// while they still carry their socket). Others get a TCP reset at once and
// never reach OpenVPN's one slot.
//
// The rules live in a table of their own, "inet pelmar" (chain "output",
// policy accept), so they never touch any other firewall rule; each names its
// session directory in its comment.
inline constexpr const char* kNftProgram = "/usr/sbin/nft";
inline constexpr const char* kGuardTable = "pelmar";
inline constexpr auto kNftTimeout = std::chrono::seconds(5);

// nft with these arguments, in the helper's environment, its standard error
// dropped, killed after kNftTimeout.
ProcessCommand nftCommand(std::vector<std::string> args);

// The user for whom the helper runs: the "SUDO_UID" that sudo sets (kept by
// hardenHelperProcess), or this process's real user when it is not a plain
// decimal uid (the helper run by root itself).
uid_t helperDesktopUid(const Env& env);

// The nft script that adds the rule for a tunnel's port: the table and chain
// (created if missing), a delete for each stale rule handle, and the rule
// "ip daddr 127.0.0.1 tcp dport PORT meta skuid != { 0, UID } reject with
// tcp reset comment SESSION", all in one transaction.
std::string managementGuardScript(int port, const std::string& sessionName, uid_t desktopUid,
                                  const std::vector<long long>& staleHandles);

// The handles of the rules in "nft -j list table inet pelmar" output whose
// comment names a "session-" directory of runtimeDir for which running()
// is false. Other rules are left alone.
std::vector<long long> staleGuardHandles(std::string_view listing, const std::string& runtimeDir,
                                         const std::function<bool(const std::string& sessionDir)>& running);

// What a failed guard says to do.
inline constexpr const char* kNftMissingHint = "install the nftables package";
inline constexpr const char* kNftFailedHint = "the kernel's nf_tables support and the nftables package are needed";

// Called under the helper lock before OpenVPN starts: removes the rules of
// tunnels whose OpenVPN is gone (a later program that binds their port is
// not hindered for long) and adds the rule for this one. Unguarded, any
// local user could hold the tunnel's control port, so the start fails.
// Errors: "cannot guard the VPN control port: <path check>; install the
// nftables package" (nft missing or not root-owned) and "cannot guard the
// VPN control port: nft: <exit>; the kernel's nf_tables support and the
// nftables package are needed" (nft failed).
Result<void> guardManagementPort(int port, const std::string& sessionDir, uid_t desktopUid, ProcessRunner& runner,
                                 const std::function<bool(const std::string& sessionDir)>& running);
Result<void> guardManagementPort(int port, const std::string& sessionDir, const Env& env);

}  // namespace pelmar
