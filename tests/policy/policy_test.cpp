/*
 * Checks how policy text becomes a Policy and which files may supply it. The parse tests work on
 * strings and compare whole results or whole error messages, each naming the file and line. The
 * file test then works on a real file, changing its mode, owner, content or kind step by step and
 * reading it again after each change. Those steps build on each other, so their order matters.
 */
#include "policy/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace pelmar::testing {
namespace {

// Handed to the parser as the name to put in front of its errors.
constexpr const char* kPath = "/etc/pelmar/policy.conf";

// Text that is wrongly accepted comes back as "accepted", so the comparison fails with a readable
// difference instead of reading an error that is not there.
std::string refused(std::string_view text) {
  auto parsed = parsePolicy(text, kPath);
  return parsed ? "accepted" : parsed.error().text();
}

TEST(PolicyParse, ReadsEveryKey) {
  auto parsed = parsePolicy(
      "# the desktops of the finance team\n"
      "\n"
      "lockdown = on\n"
      "  always-on=on  \n"
      "server = vpn-eu\n"
      "allow-lan = on\n"
      "\tallow = 192.0.2.10 tcp 443\n"
      "allow = 198.51.100.7/24\n"
      "allow = 2001:DB8::1:0:0:1/32 udp 53\n"
      "allow = ::1\n"
      "captive-portal = 5\n",
      kPath);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Policy want{
      .Lockdown = true,
      .AlwaysOn = true,
      .Server = "vpn-eu",
      .AllowLan = true,
      .Allow = {{.V6 = false, .Address = "192.0.2.10", .Prefix = 32, .Proto = "tcp", .Port = 443},
                {.V6 = false, .Address = "198.51.100.0", .Prefix = 24},
                {.V6 = true, .Address = "2001:db8::", .Prefix = 32, .Proto = "udp", .Port = 53},
                {.V6 = true, .Address = "::1", .Prefix = 128}},
      .CaptiveMinutes = 5,
  };
  EXPECT_EQ(*parsed, want);
  EXPECT_EQ(parsePolicy("", kPath).value(), Policy{});
  // Writing "off" equals leaving the key out, and the last line needs no newline.
  EXPECT_EQ(parsePolicy("lockdown = off\ncaptive-portal = off\nalways-on = off", kPath).value(), Policy{});
}

TEST(PolicyParse, RefusesBadLinesNamingFileAndLine) {
  struct Case {
    std::string text;
    const char* want;
  };
  // 2 + 4095 = 4097 bytes before the newline, one over the limit. The limit holds for comment
  // lines too.
  const std::string longLine = "# " + std::string(4095, 'x') + "\n";
  for (const Case& c : std::initializer_list<Case>{
           {"lockdown on\n", "/etc/pelmar/policy.conf:1: expected \"key = value\""},
           {"# x\n\nlockdwn = on\n", "/etc/pelmar/policy.conf:3: unknown key \"lockdwn\""},
           {"lockdown = yes\n", "/etc/pelmar/policy.conf:1: lockdown must be \"on\" or \"off\""},
           {"always-on = ON\n", "/etc/pelmar/policy.conf:1: always-on must be \"on\" or \"off\""},
           {"allow-lan =\n", "/etc/pelmar/policy.conf:1: allow-lan must be \"on\" or \"off\""},
           {"lockdown = on\nlockdown = off\n", "/etc/pelmar/policy.conf:2: \"lockdown\" is already set on line 1"},
           {"server = VPN EU\n", "/etc/pelmar/policy.conf:1: invalid server \"VPN EU\""},
           {"allow =\n", "/etc/pelmar/policy.conf:1: allow needs an address"},
           {"allow = 192.0.2.300\n", "/etc/pelmar/policy.conf:1: invalid address \"192.0.2.300\""},
           {"allow = portal.example.com\n", "/etc/pelmar/policy.conf:1: invalid address \"portal.example.com\""},
           {"allow = 192.0.2.1/33\n", "/etc/pelmar/policy.conf:1: invalid prefix length in \"192.0.2.1/33\""},
           {"allow = 2001:db8::/\n", "/etc/pelmar/policy.conf:1: invalid prefix length in \"2001:db8::/\""},
           {"allow = 192.0.2.1 icmp 1\n",
            "/etc/pelmar/policy.conf:1: expected \"udp\" or \"tcp\" after the address, not \"icmp\""},
           {"allow = 192.0.2.1 tcp 0\n", "/etc/pelmar/policy.conf:1: invalid port \"0\""},
           {"allow = 192.0.2.1 tcp 65536\n", "/etc/pelmar/policy.conf:1: invalid port \"65536\""},
           {"allow = 192.0.2.1 tcp\n",
            "/etc/pelmar/policy.conf:1: expected \"allow = ADDRESS[/PREFIX] [udp|tcp PORT]\""},
           {"allow = 192.0.2.1; flush ruleset\n", "/etc/pelmar/policy.conf:1: invalid address \"192.0.2.1;\""},
           {"captive-portal = 31\n",
            "/etc/pelmar/policy.conf:1: captive-portal must be \"off\" or minutes from 1 to 30"},
           {"captive-portal = 0\n",
            "/etc/pelmar/policy.conf:1: captive-portal must be \"off\" or minutes from 1 to 30"},
           {"lockdown = on\n" + longLine, "/etc/pelmar/policy.conf:2: line longer than 4096 bytes"},
           {"bad\x01key = on\n", "/etc/pelmar/policy.conf:1: unknown key \"bad\uFFFDkey\""},
       }) {
    // Cut to 60 characters so that the overlong line does not flood the trace.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(refused(c.text), c.want);
  }
  std::string many;
  // All 65 addresses are valid, so the count alone causes the error, on the first line past 64.
  for (int i = 0; i < 65; ++i)
    many += "allow = 192.0.2." + std::to_string(i) + "\n";
  EXPECT_EQ(refused(many), "/etc/pelmar/policy.conf:65: more than 64 allow lines");
}

TEST(PolicyFile, IsReadOnlyWhenOnlyRootCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the policy file its owners";
  TempDir dir;
  const std::string path = dir / "policy.conf";
  // A missing file is a success without a policy, not an error; the next line shows the same for a
  // missing directory.
  EXPECT_EQ(readPolicyFile(path, false).value(), std::nullopt);
  EXPECT_EQ(readPolicyFile(dir / "missing/policy.conf", false).value(), std::nullopt);
  std::ofstream(path) << "lockdown = on\n";
  // Mode and owner are set outright, so the result does not depend on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto read = readPolicyFile(path, false);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->value().Lockdown);

  // The group is root's own here, and group write is still refused.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  EXPECT_EQ(readPolicyFile(path, false).error().text(),
            path + " is writable by group or others; only root may change the policy");
  // Puts the mode back first, so that the owner is the one thing wrong in the next read.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 1234, 0), 0);
  EXPECT_EQ(readPolicyFile(path, false).error().text(),
            path + " is not owned by root; only root may change the policy");
  // With the owner restored, the file itself passes again; passing true has the directories above
  // it checked as well. The message is compared up to the 24 characters after the path.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // The temporary directory's parents include the world-writable /tmp.
  EXPECT_EQ(readPolicyFile(path, true).error().text().substr(0, path.size() + 24), path + ": unsafe privileged path");

  // Rewriting keeps owner and mode, so only the content is at fault. The temporary stream closes
  // at the end of the statement, before the file is read.
  std::ofstream(path) << "lockdown = on\nallow = 10.1.1.1 tcp x\n";
  EXPECT_EQ(readPolicyFile(path, false).error().text(), path + ":2: invalid port \"x\"");
  // One byte over the limit, and also a line far over 4096 bytes: the size is what gets reported.
  std::ofstream(path) << std::string(64 * 1024 + 1, '#');
  EXPECT_EQ(readPolicyFile(path, false).error().text(), path + " is larger than 64 KiB");

  // The target is still oversized, yet the error names the link and its kind, so the link is not
  // followed.
  const std::string link = dir / "link.conf";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(readPolicyFile(link, false).error().text(), link + " is not a regular file");
  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(readPolicyFile(sub, false).error().text(), sub + " is not a regular file");
}

}  // namespace
}  // namespace pelmar::testing
