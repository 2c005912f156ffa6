/*
 * Restricts a tunnel's management port to root and one desktop user by running nft twice. The
 * first run lists the existing rules as JSON, from which staleGuardHandles picks those whose
 * session no longer runs. The second feeds nft a script that deletes these and adds the new rule.
 * The session directory's name, stored as the rule's comment, is what links the two: it is written
 * by one start and read back by a later one.
 */
#include "helper/management_guard.h"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "helper/session_files.h"
#include "helper/session_process.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/root_checks.h"

namespace pelmar {

namespace {

// nft's JSON listing of our table is small (one rule per recent tunnel).
constexpr size_t kListingCap = 1 << 20;

// Digits alone, because strtoull would also take leading spaces and a sign. Ten digits are enough
// for the largest 32-bit uid and cannot overflow the unsigned long long it is parsed into.
bool plainDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A session directory's name as made by the helper: "session-" and letters
// and digits, safe inside a quoted nft comment.
bool sessionName(std::string_view name) {
  // At least one character must follow the prefix, so the bare prefix is no session name.
  const size_t prefix = std::string_view(kSessionDirPrefix).size();
  return name.starts_with(kSessionDirPrefix) && name.size() > prefix &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", prefix) ==
             std::string_view::npos;
}

Error guardError(Error cause) {
  return Error::wrap("cannot guard the VPN control port", std::move(cause));
}

}  // namespace

ProcessCommand nftCommand(std::vector<std::string> args) {
  ProcessCommand command;
  command.path = kNftProgram;
  command.args = std::move(args);
  command.env = helperEnvironment();
  command.inheritStderr = false;
  command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNftTimeout);
  return command;
}

uid_t helperDesktopUid(const Env& env) {
  const std::optional<std::string>& sudoUid = env.settings().sudoUid;
  if (!sudoUid || !plainDecimal(*sudoUid)) return ::getuid();
  const unsigned long long uid = std::strtoull(sudoUid->c_str(), nullptr, 10);
  // The highest uid_t value means "no user" to the system calls. 4294967295 has ten digits and
  // passes plainDecimal, so it is refused here, along with larger values that the cast would wrap.
  if (uid >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return ::getuid();
  return static_cast<uid_t>(uid);
}

std::string managementGuardScript(int port, const std::string& sessionName, uid_t desktopUid,
                                  const std::vector<long long>& staleHandles) {
  const std::string table = std::string("inet ") + kGuardTable;
  // Declaring a table and chain that already exist keeps their rules, so this is harmless on later
  // starts, and it must come first for the delete and add lines to find the chain.
  std::string script = "table " + table + " {\n" +
                       "  chain output { type filter hook output priority filter; policy accept; }\n" + "}\n";
  for (long long handle : staleHandles)
    script += "delete rule " + table + " output handle " + std::to_string(handle) + "\n";
  // For root the set would name 0 twice, so the single value is written instead. Uid 1000 gives
  // "meta skuid != { 0, 1000 }".
  const std::string admitted = desktopUid == 0 ? "0" : "{ 0, " + std::to_string(desktopUid) + " }";
  script += "add rule " + table + " output ip daddr 127.0.0.1 tcp dport " + std::to_string(port) +
            " meta skuid != " + admitted + " reject with tcp reset comment \"" + sessionName + "\"\n";
  return script;
}

std::vector<long long> staleGuardHandles(std::string_view listing, const std::string& runtimeDir,
                                         const std::function<bool(const std::string& sessionDir)>& running) {
  std::vector<long long> stale;
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
  // the next check returns an empty list.
  const nlohmann::json doc = nlohmann::json::parse(listing, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return stale;
  for (const nlohmann::json& item : doc["nftables"]) {
    // nft puts its metainfo, the table and the chain in the same array as the rules, so other
    // items are passed over.
    if (!item.is_object() || !item.contains("rule")) continue;
    const nlohmann::json& rule = item["rule"];
    if (!rule.is_object() || !rule.contains("handle") || !rule["handle"].is_number_integer() ||
        !rule.contains("comment") || !rule["comment"].is_string()) {
      continue;
    }
    const std::string comment = rule["comment"].get<std::string>();
    // The name check comes first: a comment with a slash or dots is never joined into a path, and
    // its rule stays.
    if (!sessionName(comment) || running(runtimeDir + "/" + comment)) continue;
    stale.push_back(rule["handle"].get<long long>());
  }
  return stale;
}

Result<void> guardManagementPort(int port, const std::string& sessionDir, uid_t desktopUid, ProcessRunner& runner,
                                 const std::function<bool(const std::string& sessionDir)>& running) {
  const size_t slash = sessionDir.rfind('/');
  // The parent directory is needed to turn the names in other rules' comments back into session
  // paths. "/run/x/session-a1" gives "/run/x" and "session-a1".
  const std::string runtimeDir = slash == std::string::npos ? "." : sessionDir.substr(0, slash);
  const std::string name = slash == std::string::npos ? sessionDir : sessionDir.substr(slash + 1);
  if (!sessionName(name)) return fail(guardError(Error("unexpected session directory name")));
  if (auto ok = rootOwnedPath(kNftProgram, true); !ok)
    return fail(guardError(Error(ok.error().text() + "; " + kNftMissingHint)));

  // No table yet (the first start on this machine) lists as a failure: nothing is stale then.
  std::vector<long long> stale;
  ProcessCommand list = nftCommand({"-j", "list", "table", "inet", kGuardTable});
  list.captureOutput = true;
  list.outputCap = kListingCap;
  // A cut listing is not parsed. Without a usable listing the new rule is still added, and the
  // stale ones stay until a later start can list them.
  if (auto listed = runner.run(list); listed && listed->exitStatus == 0 && !listed->outputTooLarge) {
    stale = staleGuardHandles(listed->output.view(), runtimeDir, running);
  }

  const std::string script = managementGuardScript(port, name, desktopUid, stale);
  ProcessCommand apply = nftCommand({"-f", "-"});
  // The script goes in through standard input, which "-f -" reads, so no temporary file is needed.
  apply.input = script;
  auto applied = runner.run(apply);
  if (!applied) return fail(guardError(applied.error()));
  if (applied->exitStatus != 0)
    return fail(guardError(Error("nft: " + describeExit(*applied) + "; " + kNftFailedHint)));
  return {};
}

Result<void> guardManagementPort(int port, const std::string& sessionDir, const Env& env) {
  return guardManagementPort(port, sessionDir, helperDesktopUid(env), env.runner(),
                             [](const std::string& dir) { return sessionProcessRuns(dir); });
}

}  // namespace pelmar
