#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar {

// Written by the administrator; the package does not ship it. Readable by
// everyone (the controller and the window read it), changeable by root alone.
inline constexpr const char* kPolicyFile = "/etc/pelmar/policy.conf";

inline constexpr size_t kPolicyFileCap = 64 * 1024;
inline constexpr size_t kPolicyLineCap = 4096;
inline constexpr size_t kPolicyAllowCap = 64;
inline constexpr int kCaptiveMinutesMax = 30;

// One "allow" line: an address or network, and optionally one protocol and port.
struct AllowRule {
  bool V6 = false;
  std::string Address;  // as inet_ntop writes it
  int Prefix = 32;      // 0..32, or 0..128 for IPv6
  std::string Proto;    // "", "udp" or "tcp"
  int Port = 0;         // 1..65535 with a protocol

  bool operator==(const AllowRule&) const = default;
};

struct Policy {
  bool Lockdown = false;
  bool AlwaysOn = false;
  std::string Server;  // empty: the user's last server
  bool AllowLan = false;
  std::vector<AllowRule> Allow;
  int CaptiveMinutes = 0;  // 0: no captive-portal exception

  bool operator==(const Policy&) const = default;
};

// Parses the whole text, or fails with one line naming the file and line:
// "<path>:<line>: <problem>". Nothing of a refused text is used.
Result<Policy> parsePolicy(std::string_view text, std::string_view path);

// Reads and parses the policy at path. No file (nor its directory) is no
// policy. The file must be a regular file owned by root and writable by
// neither group nor others ("<path> is not owned by root; only root may
// change the policy", "<path> is writable by group or others; only root may
// change the policy", "<path> is not a regular file"); with checkParents,
// its directories must be root's too ("<path>: <rootOwnedPath's text>").
Result<std::optional<Policy>> readPolicyFile(const std::string& path, bool checkParents);
Result<std::optional<Policy>> readPolicy();

// What the status, the doctor, the window and the tray say while lockdown
// holds and no tunnel is up.
inline constexpr const char* kTrafficBlockedText = "Traffic is blocked until the VPN is connected.";

// Whether the administrator's policy asks for lockdown; a policy that
// cannot be read (or refused) asks for nothing here.
bool policyLocksDown();

}  // namespace pelmar
