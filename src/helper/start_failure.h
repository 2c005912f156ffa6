#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// At most this many reason lines, each cut to kStartFailureLineCap bytes,
// taken from the last kStartFailureLogTail bytes of the log.
inline constexpr size_t kStartFailureLines = 5;
inline constexpr size_t kStartFailureLineCap = 240;
inline constexpr size_t kStartFailureLogTail = 64 * 1024;

// The lines of an OpenVPN log that say why a start failed, chosen by fixed
// patterns (a refused sign-in, a TLS or certificate error, a refused,
// unreachable or unresolvable remote, a fatal error), oldest first, each
// without its leading time stamp, distinct, at most kStartFailureLines. A
// line that mentions a password, an auth token, a pushed option or the grant
// prefix is never chosen, whatever else it says. The log is written by an
// OpenVPN that runs as nobody: the lines are untrusted text, not yet made
// printable.
std::vector<std::string> openVPNFailureReasons(std::string_view log);

// Copies the failure reasons of sessionDir's openvpn.log to err, one
// "openvpn: <reason>" line each, through printable(), and returns those
// reasons as written (without the prefix). A missing or unreadable log (or
// one that is not a plain file) adds nothing.
std::vector<std::string> reportOpenVPNFailure(const std::string& sessionDir, std::ostream& err);

}  // namespace pelmar
