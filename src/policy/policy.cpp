/*
 * Reads the policy file and parses it into a Policy, stopping at the first problem. readPolicyFile
 * checks the opened file's type, owner and mode before reading it, up to a size cap, and hands the
 * text to parsePolicy, which names path and line in its errors. A file that does not exist is a
 * success holding no policy, which callers must tell apart from both an error and a policy of
 * defaults.
 */
#include "policy/policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "base/fd_io.h"
#include "base/patterns.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "rootcheck/root_checks.h"

namespace pelmar {

namespace {

// Takes digits only, so a sign or a blank is refused. Five characters at most keep the value below
// 100000, which an int holds, so from_chars cannot overflow and its result needs no check.
std::optional<int> number(std::string_view text, int low, int high) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The words are views into the text, which must outlive them. Runs of blanks, also at the end,
// give no empty words.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t')
      ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// "ADDRESS[/PREFIX] [udp|tcp PORT]", or the problem.
Expected<AllowRule, std::string> parseAllow(std::string_view value) {
  const std::vector<std::string_view> words = fields(value);
  if (words.empty()) return Unexpected<std::string>("allow needs an address");
  if (words.size() != 1 && words.size() != 3)
    return Unexpected<std::string>("expected \"allow = ADDRESS[/PREFIX] [udp|tcp PORT]\"");
  AllowRule rule;
  std::string_view address = words[0];
  std::optional<std::string_view> prefix;
  if (const size_t slash = address.find('/'); slash != std::string_view::npos) {
    prefix = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  const std::string quoted = "\"" + printable(words[0]) + "\"";
  const std::string text(address);
  std::array<unsigned char, 16> raw{};
  if (::inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
    rule.V6 = false;
    // Without a prefix the rule means this one host.
    rule.Prefix = 32;
  } else if (::inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    rule.V6 = true;
    rule.Prefix = 128;
  } else {
    return Unexpected<std::string>("invalid address " + quoted);
  }
  if (prefix) {
    // A slash with nothing behind it gives an empty prefix, not a missing one, and number refuses
    // it.
    const std::optional<int> bits = number(*prefix, 0, rule.V6 ? 128 : 32);
    if (!bits) return Unexpected<std::string>("invalid prefix length in " + quoted);
    rule.Prefix = *bits;
  }
  // The network's own address: nft refuses host bits under a prefix.
  const int bytes = rule.V6 ? 16 : 4;
  // Clears each bit behind the prefix, counted from the top. Under an IPv4 /20 the third byte
  // keeps its upper four bits, so 37 becomes 32, and the fourth becomes 0; a full-length prefix
  // clears nothing.
  for (int bit = rule.Prefix; bit < bytes * 8; ++bit)
    raw[static_cast<size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  std::array<char, INET6_ADDRSTRLEN> out{};
  ::inet_ntop(rule.V6 ? AF_INET6 : AF_INET, raw.data(), out.data(), out.size());
  rule.Address = out.data();
  // With the address alone Proto is left unset, and the rule covers every protocol and port.
  if (words.size() == 3) {
    if (words[1] != "udp" && words[1] != "tcp")
      return Unexpected<std::string>("expected \"udp\" or \"tcp\" after the address, not \"" + printable(words[1]) +
                                     "\"");
    const std::optional<int> port = number(words[2], 1, 65535);
    if (!port) return Unexpected<std::string>("invalid port \"" + printable(words[2]) + "\"");
    rule.Proto = std::string(words[1]);
    rule.Port = *port;
  }
  return rule;
}

Expected<bool, std::string> onOff(std::string_view key, std::string_view value) {
  if (value == "on") return true;
  if (value == "off") return false;
  return Unexpected<std::string>(std::string(key) + " must be \"on\" or \"off\"");
}

}  // namespace

// Strict throughout: an unknown key, a repeated one or a bad value fails the whole policy, so a
// misspelt key is an error instead of a setting left at its default. Empty text gives the
// defaults.
Result<Policy> parsePolicy(std::string_view text, std::string_view path) {
  Policy policy;
  std::vector<std::pair<std::string, size_t>> seen;  // key, line
  size_t lineNumber = 0;
  size_t start = 0;
  while (start < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    // On a last line without a newline this goes past the end and finishes the loop.
    start = end + 1;
    const auto problem = [&](const std::string& what) -> Result<Policy> {
      return fail(std::string(path) + ":" + std::to_string(lineNumber) + ": " + what);
    };
    // Measured before trimming, so blanks and comment lines count too.
    if (raw.size() > kPolicyLineCap) return problem("line longer than 4096 bytes");
    const std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits the line; any later one belongs to the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return problem("expected \"key = value\"");
    const std::string key(trimSpace(line.substr(0, eq)));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    const std::string shownKey = "\"" + printable(key) + "\"";
    // Only allow may be repeated, as its lines add up; a second value for another key would leave
    // open which one holds.
    if (key != "allow") {
      for (const auto& [earlier, at] : seen) {
        if (earlier == key) return problem(shownKey + " is already set on line " + std::to_string(at));
      }
    }
    if (key == "lockdown" || key == "always-on" || key == "allow-lan") {
      // The conditional below yields the field itself, so the value lands in the one the key
      // names; allow-lan is what remains of the three.
      auto on = onOff(key, value);
      if (!on) return problem(on.error());
      (key == "lockdown" ? policy.Lockdown : key == "always-on" ? policy.AlwaysOn : policy.AllowLan) = *on;
    } else if (key == "server") {
      if (!fullMatch(patterns().serverID, value)) return problem("invalid server \"" + printable(value) + "\"");
      policy.Server = std::string(value);
    } else if (key == "allow") {
      if (policy.Allow.size() == kPolicyAllowCap) return problem("more than 64 allow lines");
      auto rule = parseAllow(value);
      if (!rule) return problem(rule.error());
      policy.Allow.push_back(*rule);
    } else if (key == "captive-portal") {
      // Zero stands for off in the Policy, but "0" in the file is refused, as number starts at 1
      // here.
      if (value == "off") {
        policy.CaptiveMinutes = 0;
      } else if (const std::optional<int> minutes = number(value, 1, kCaptiveMinutesMax)) {
        policy.CaptiveMinutes = *minutes;
      } else {
        return problem("captive-portal must be \"off\" or minutes from 1 to 30");
      }
    } else {
      return problem("unknown key " + shownKey);
    }
    seen.emplace_back(key, lineNumber);
  }
  return policy;
}

Result<std::optional<Policy>> readPolicyFile(const std::string& path, bool checkParents) {
  // O_NOFOLLOW makes a symlink as the last component fail with ELOOP, and O_NONBLOCK keeps the
  // open from waiting on a FIFO, which the type check then refuses. The checks use the descriptor,
  // so they concern the very file that is read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Policy>();
    if (errno == ELOOP) return fail(path + " is not a regular file");
    return fail(Error::system(errno, "open " + path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::system(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  if (st.st_uid != 0) return fail(path + " is not owned by root; only root may change the policy");
  // 022 holds the write bits of group and others: mode 0644 passes, 0664 does not.
  if ((st.st_mode & 022) != 0) return fail(path + " is writable by group or others; only root may change the policy");
  if (checkParents) {
    const size_t slash = path.rfind('/');
    if (auto ok = rootOwnedPath(path.substr(0, slash), false); !ok) return fail(path + ": " + ok.error().text());
  }
  // One byte more than the cap is asked for, so that a file of exactly 65536 bytes passes and a
  // longer one is noticed instead of cut short.
  auto text = readUpTo(fd.get(), kPolicyFileCap + 1, path);
  if (!text) return fail(text.error());
  if (text->size() > kPolicyFileCap) return fail(path + " is larger than 64 KiB");
  auto policy = parsePolicy(*text, path);
  if (!policy) return fail(policy.error());
  return std::optional<Policy>(std::move(*policy));
}

Result<std::optional<Policy>> readPolicy() {
  return readPolicyFile(kPolicyFile, true);
}

// An error, a missing file and lockdown set to off all give false; a caller that must tell them
// apart uses readPolicy.
bool policyLocksDown() {
  auto policy = readPolicy();
  return policy && *policy && (*policy)->Lockdown;
}

}  // namespace pelmar
