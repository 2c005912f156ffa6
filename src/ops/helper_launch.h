#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "portal/session.h"
#include "profile/trust_match.h"
#include "rootcheck/helper_records.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

inline constexpr std::string_view kHelperNotPermitted =
    "you may not start the VPN helper: ask your administrator to add you to the group pelmar, then log in to the "
    "desktop again";
// The same refusal where this login's groups tell more.
inline constexpr std::string_view kHelperNeedsNewLogin =
    "you may not start the VPN helper yet: your membership in the group pelmar is newer than this login; log out of "
    "the desktop and log in again";
inline constexpr std::string_view kHelperRuleMissing =
    "you may not start the VPN helper: the sudo rule /etc/sudoers.d/pelmar is missing; ask your administrator to "
    "restore it with: sudo dpkg-reconfigure pelmar";
// This login carries the group, yet sudo refuses: the rule was changed.
inline constexpr std::string_view kHelperRuleRefuses =
    "you may not start the VPN helper: this login is in the group pelmar, but the sudo rule does not admit it; ask "
    "your administrator to restore the rule with: sudo dpkg-reconfigure pelmar";
inline constexpr std::string_view kHelperGroupMissing =
    "you may not start the VPN helper: the group pelmar does not exist, so no sudo rule is installed; ask your "
    "administrator to install the pelmar package";
inline constexpr std::string_view kOpenVPNMissing =
    "OpenVPN is not installed at /usr/sbin/openvpn; ask your administrator to install the package openvpn";

// Starts a tunnel through the root helper with the checked profile's bytes
// and device number: checks that /usr/local/bin/pelmar
// is root-owned, then runs "/usr/bin/sudo -n /usr/local/bin/pelmar
// vpn-helper-connect" (or the program directly when already root) with only
// "PATH=/usr/bin:/bin" and "HOME=/var/empty", the request on standard input
// and this process's standard error handed on. Blocks until the helper exits
// (the helper bounds its own run). The request is built in a Secret reserved
// for its worst case up front, so no copy of the device key, the grant or the
// cookie is left in a freed buffer. The returned record's ServerID is the
// argument, never the reply's. Errors: "root-owned Pelmar VPN helper is not
// installed", "the VPN server refused this device's connection grant; ..."
// (the helper exits kHelperExitGrantRefused), "Linux VPN helper could not
// start: <cause>", "Linux VPN helper reply is too large", "Linux VPN helper
// returned invalid control data".
// When sudo exits non-zero and "sudo -n -l /usr/local/bin/pelmar
// vpn-helper-connect" then says no (exits non-zero in time), the refusal
// that fits this login's groups (see helperRefusal) instead of the exit
// status.
Result<TunnelState> launchHelper(const TrustedProfile& profile, const ClientSession& session, std::string_view grant,
                                 std::string_view serverID, ProcessRunner& runner);
// The same launch with profile bytes and device number that nothing here has
// checked (the helper still checks them): for tests of the launch and of the
// helper's own refusals only; a connect launches through launchHelper.
Result<TunnelState> launchHelperUnchecked(std::string_view profile, const ClientSession& session,
                                          std::string_view grant, std::string_view serverID, std::int64_t deviceID,
                                          ProcessRunner& runner);

// The reply rules: one JSON object with only white space around it, port in
// 1024..65535, secret of at least 40 bytes; else "Linux VPN helper returned
// invalid control data". The output is at most 4096 bytes by then.
// True for a launch error of a helper that ended without its word (it, or
// sudo, was killed, or it overran the launch's bound): a tunnel it started may run on,
// which only the helper can find again (stopLostTunnels). A helper that
// reported its failure stopped what it started.
bool helperEndedUnheard(const Error& launchError);

// Asks the helper (through sudo, like a start) to stop this user's tunnels
// that an interrupted connect left running, keeping the one whose management
// port is keepPort (the saved record's; 0 for none). The servers of the
// tunnels it stopped. Errors: "cannot stop the tunnel of an interrupted
// connect: <cause>".
Result<std::vector<std::string>> stopLostTunnels(int keepPort, ProcessRunner& runner);

// Asks the helper about lockdown (kLockdownCheck or kLockdownCaptivePortal,
// rootcheck/helper_records.h): its reply, or "cannot ask the VPN helper about
// lockdown: <why>" (the helper's own error line when it gave one).
Result<LockdownReply> askHelperAboutLockdown(std::string_view what, ProcessRunner& runner);

Result<HelperReply> decodeHelperReply(std::string_view output);

// Why sudo refuses this user the helper, by the group database and this
// login's groups: kHelperNotPermitted, kHelperNeedsNewLogin,
// kHelperRuleMissing, kHelperRuleRefuses or kHelperGroupMissing.
std::string helperRefusal();

// What would stop the helper, asked before any device work, so that no device
// is enrolled that this computer cannot use: "root-owned Pelmar VPN helper is
// not installed", kOpenVPNMissing, and, when `probeSudo` and not root, the
// refusal of "sudo -n -l" (helperRefusal). A probe that cannot run or times
// out says nothing: the launch then reports.
Result<void> helperPreflight(bool probeSudo, ProcessRunner& runner);

// Whether the helper can run as root without a password: the installed
// program passes rootOwnedPath and "/usr/bin/sudo -n -l
// /usr/local/bin/pelmar vpn-helper-connect" (inherited environment, null
// streams) exits 0 within 2 seconds. Never says why it is false.
bool unattendedHelperAvailable(ProcessRunner& runner);

// The same probe, telling a "no" apart from no answer: kRefused when the
// installed program is not root-owned or sudo exits non-zero in time;
// kUnknown when sudo cannot be run, is killed or takes longer than 2 seconds
// (a loaded machine, a slow directory-backed group lookup).
enum class HelperAccess { kAllowed, kRefused, kUnknown };
HelperAccess probeHelperAccess(ProcessRunner& runner);

// What the probe's answer depends on, as one text that changes when any of it
// changes: the sudo rules (/etc/sudoers, /etc/sudoers.d and its pelmar
// file), the group database files (/etc/group, /etc/nsswitch.conf), sudo and
// the installed program (inode, size, mode, owner, change times; "-" for a
// path that is missing).
std::string helperAccessFingerprint();

}  // namespace pelmar
