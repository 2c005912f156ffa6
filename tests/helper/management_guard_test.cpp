/*
 * Checks how the helper closes the loopback control port to other local users: the nft script it
 * writes, the old rules it drops, and the uid it admits beside root. The table listing is searched
 * for rules whose session has ended, their handles go into a script together with the new rule,
 * and that script is fed to nft on standard input. The sample listing, the script opening and the
 * liveness check are shared between tests, so a change to one moves expected values in another. A
 * recording runner answers the nft commands, so these tests need no real table.
 */
#include "helper/management_guard.h"

#include <gtest/gtest.h>

#include "rootcheck/recording_runner.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace pelmar::testing {
namespace {

// Opens every expected script. nft takes this declaration for a table and chain that already exist
// as well as for new ones, so one text serves the first tunnel and later ones. The accept policy
// leaves all traffic alone that no rule rejects.
const std::string kTableAndChain =
    "table inet pelmar {\n"
    "  chain output { type filter hook output priority filter; policy accept; }\n"
    "}\n";

// The whole script is compared as text, so word order, spacing and the order of steps are fixed:
// declaration, deletions in the order the handles are given, then the new rule. With handles 7 and
// 12, both delete lines stand before the add line. Uid 0 gives "!= 0" instead of a set that would
// hold 0 twice.
TEST(ManagementGuardScript, AdmitsRootAndTheDesktopUserOnly) {
  struct Case {
    uid_t uid;
    std::vector<long long> stale;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {4242,
            {},
            kTableAndChain + "add rule inet pelmar output ip daddr 127.0.0.1 tcp dport 40000 meta skuid != { 0, 4242 } "
                             "reject with tcp reset comment \"session-AbC123\"\n"},
           // The helper run by root itself: root alone.
           {0,
            {},
            kTableAndChain + "add rule inet pelmar output ip daddr 127.0.0.1 tcp dport 40000 meta skuid != 0 "
                             "reject with tcp reset comment \"session-AbC123\"\n"},
           {4242,
            {7, 12},
            kTableAndChain + "delete rule inet pelmar output handle 7\n"
                             "delete rule inet pelmar output handle 12\n"
                             "add rule inet pelmar output ip daddr 127.0.0.1 tcp dport 40000 meta skuid != { 0, 4242 } "
                             "reject with tcp reset comment \"session-AbC123\"\n"},
       }) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(managementGuardScript(40000, "session-AbC123", c.uid, c.stale), c.want);
  }
}

// What "nft -j list table inet pelmar" prints, with rules for a live
// tunnel, a gone one, a rule without a comment and one with a foreign comment.
const std::string kListing = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "pelmar", "handle": 1}},
 {"chain": {"family": "inet", "table": "pelmar", "name": "output", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}},
 {"rule": {"family": "inet", "table": "pelmar", "chain": "output", "handle": 3, "comment": "session-live1", "expr": []}},
 {"rule": {"family": "inet", "table": "pelmar", "chain": "output", "handle": 4, "comment": "session-gone1", "expr": []}},
 {"rule": {"family": "inet", "table": "pelmar", "chain": "output", "handle": 5, "expr": []}},
 {"rule": {"family": "inet", "table": "pelmar", "chain": "output", "handle": 6, "comment": "session-../x", "expr": []}},
 {"rule": {"family": "inet", "table": "pelmar", "chain": "output", "handle": 8, "comment": "session-gone2", "expr": []}}
]})";

// Plays the check for a running session. It compares a full path, so it matches only if the caller
// joins the run directory and the rule's comment into "/run/pelmar/session-live1".
bool liveOnly(const std::string& dir) {
  return dir == "/run/pelmar/session-live1";
}

TEST(StaleGuardHandles, NamesOnlyRulesOfGoneTunnels) {
  // Handle 3 is live and 5 has no comment to judge by. Handle 6 stays too, although liveOnly would
  // call its path gone, because its comment is no plain session name. That leaves 4 and 8.
  EXPECT_EQ(staleGuardHandles(kListing, "/run/pelmar", liveOnly), (std::vector<long long>{4, 8}));
  // Output that cannot be parsed, or whose "nftables" is not a list, names no handles, so nothing
  // is deleted on a guess.
  EXPECT_EQ(staleGuardHandles("not json", "/run/pelmar", liveOnly), std::vector<long long>{});
  EXPECT_EQ(staleGuardHandles(R"({"nftables": 3})", "/run/pelmar", liveOnly), std::vector<long long>{});
}

// Lists the table, then applies one transaction: stale rules out, the new one in.
TEST(GuardManagementPort, ListsThenAppliesOneTransaction) {
  struct Case {
    const char* name;
    int listStatus;
    int applyStatus;
    std::string wantScript;
    const char* error;
  };
  const std::string rule =
      "add rule inet pelmar output ip daddr 127.0.0.1 tcp dport 40000 meta skuid != { 0, 4242 } "
      "reject with tcp reset comment \"session-new1\"\n";
  // A listing that exits with 1 is not an error: it counts as having no stale rules, and the
  // script then creates the table. A failed apply is an error, since the port would be left
  // unguarded.
  for (const Case& c : std::initializer_list<Case>{
           {"stale rules removed", 0, 0,
            kTableAndChain + "delete rule inet pelmar output handle 4\ndelete rule inet pelmar output handle 8\n" +
                rule,
            nullptr},
           {"no table yet", 1, 0, kTableAndChain + rule, nullptr},
           {"nft fails", 0, 1,
            kTableAndChain + "delete rule inet pelmar output handle 4\ndelete rule inet pelmar output handle 8\n" +
                rule,
            "cannot guard the VPN control port: nft: exit status 1; the kernel's nf_tables support and the nftables "
            "package are needed"},
       }) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    // Tells the two commands apart by their first argument: "-j" is the listing, anything else the
    // apply.
    runner.answer = [&](const ProcessCommand& command) {
      if (command.args.front() == "-j") return exited(c.listStatus, c.listStatus == 0 ? kListing : "");
      return exited(c.applyStatus);
    };
    auto r = guardManagementPort(40000, "/run/pelmar/session-new1", 4242, runner, liveOnly);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // Both commands run in every case, even when the listing or the apply fails. The assertion
    // also guards the indexing below.
    ASSERT_EQ(runner.runs.size(), 2u);
    const ProcessCommand& list = runner.runs[0].command;
    EXPECT_EQ(list.path, "/usr/sbin/nft");
    EXPECT_EQ(list.args, (std::vector<std::string>{"-j", "list", "table", "inet", "pelmar"}));
    EXPECT_EQ(list.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/empty"}));
    EXPECT_TRUE(list.captureOutput);
    const ProcessCommand& apply = runner.runs[1].command;
    EXPECT_EQ(apply.path, "/usr/sbin/nft");
    EXPECT_EQ(apply.args, (std::vector<std::string>{"-f", "-"}));
    EXPECT_EQ(apply.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/var/empty"}));
    EXPECT_EQ(runner.runs[1].input, c.wantScript);
  }
}

// The quote would end the comment string inside the nft script. The name is therefore refused
// before any command runs, the listing included, which the empty run list shows.
TEST(GuardManagementPort, RefusesAnUnexpectedSessionName) {
  RecordingRunner runner;
  auto r = guardManagementPort(40000, "/run/pelmar/session-a\"b", 4242, runner, liveOnly);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot guard the VPN control port: unexpected session directory name");
  EXPECT_TRUE(runner.runs.empty());
}

TEST(HelperDesktopUid, IsSudosWordOrTheRealUser) {
  struct Case {
    const char* sudoUid;
    uid_t want;
  };
  // Only a complete decimal uid is taken; anything else falls back to the real uid. "42x" must not
  // be read as 42, and 4294967295 is refused because it equals uid_t's -1, which system calls take
  // to mean no uid.
  for (const Case& c : std::initializer_list<Case>{
           {"4242", 4242},
           {nullptr, ::getuid()},
           {"", ::getuid()},
           {"42x", ::getuid()},
           {"-1", ::getuid()},
           {"4294967295", ::getuid()},
       }) {
    SCOPED_TRACE(c.sudoUid ? c.sudoUid : "(unset)");
    // An unset variable and an empty one are passed on as different things, nullopt and "", and
    // both must end at the real uid.
    const Env env = testEnv(systemClock(),
                            EnvSettings{.sudoUid = c.sudoUid ? std::optional<std::string>(c.sudoUid) : std::nullopt});
    EXPECT_EQ(helperDesktopUid(env), c.want);
  }
}

}  // namespace
}  // namespace pelmar::testing
