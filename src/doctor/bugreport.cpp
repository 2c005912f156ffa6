/*
 * Builds a plain-text diagnostic bundle and writes it to a new file or to the stream it is given.
 * bugreportCommand chooses the destination; bugReportText collects the saved secrets first, then
 * gathers each section in turn. The gathering functions return raw text and redact nothing
 * themselves: Report drops key blocks and sends every other line through redactLine. A program or
 * log that cannot be read yields a reason in parentheses instead of an error, so the other
 * sections are still written.
 */
#include "doctor/bugreport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>

#include "base/build_config.h"
#include "base/fd_io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "portal/session.h"
#include "rootcheck/fixed_paths.h"
#include "store/private_files.h"
#include "tunnel/tunnel_state.h"

namespace pelmar {

namespace {

// The brackets are not token characters and the word between them has 8 letters, so
// redactLongRuns, which runs last, copies the marker unchanged.
constexpr std::string_view kRedacted = "[redacted]";
// The shortest run of token characters taken for a secret: the portal's
// cookies and grants and the management password are 43, a key's base64 64.
constexpr size_t kSecretRunLength = 20;
// What the journal and the log may add to the bundle.
constexpr size_t kProgramOutputCap = 1 << 20;
constexpr size_t kLogReadCap = 4 << 20;
// The helper's session directories ("session-" and letters and digits) and
// the log OpenVPN writes in each.
constexpr std::string_view kSessionDirPrefix = "session-";
constexpr const char* kOpenVPNLog = "openvpn.log";

// A slash, dot or colon ends a run, so a path is measured one component at a time.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_' ||
         c == '=' || c == '-';
}

// ASCII only, one byte for one byte, so a folded line keeps the offsets of the original.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value after "password=", "token: ", "auth-token " and the like.
std::string redactNamedValues(std::string line) {
  // Matched anywhere, also at the end of a longer word such as "auth-token"; "tokens=" does not
  // count, because no separator follows "token" directly.
  static constexpr std::array<std::string_view, 6> kWords = {"password", "passwd", "token",
                                                             "cookie",   "grant",  "secret"};
  std::string folded(line.size(), '\0');
  std::transform(line.begin(), line.end(), folded.begin(), lower);
  for (const std::string_view word : kWords) {
    for (size_t at = folded.find(word); at != std::string::npos; at = folded.find(word, at + 1)) {
      size_t i = at + word.size();
      // A separator must follow: "=", ":" (spaces around it allowed), or,
      // after "token", a space ("auth-token VALUE" in a pushed reply).
      size_t j = i;
      while (j < line.size() && line[j] == ' ')
        ++j;
      const bool assigned = j < line.size() && (line[j] == '=' || line[j] == ':');
      if (assigned) {
        ++j;
      } else if (!(word == "token" && j > i)) {
        // A mere mention, such as "password accepted", stays readable.
        continue;
      }
      while (j < line.size() && (line[j] == ' ' || line[j] == '"' || line[j] == '\''))
        ++j;
      size_t end = j;
      // The closing quote or comma is kept: `token: "abc", next` becomes `token: "[redacted]",
      // next`.
      while (end < line.size() && line[end] != ' ' && line[end] != '"' && line[end] != '\'' && line[end] != ',' &&
             line[end] != ';')
        ++end;
      // With an empty value, as in a line ending in "password=", the replacement would insert a
      // marker where nothing was hidden.
      if (end == j) continue;
      // Both copies get the same edit. Matches are found in the folded copy but applied to the
      // line, so the offsets must stay equal.
      line.replace(j, end - j, kRedacted);
      folded.replace(j, end - j, kRedacted);
      // The search goes on inside the marker, which contains none of the words, and so reaches any
      // later word on the line.
      at = j;
    }
  }
  return line;
}

// Every run of kSecretRunLength or more token characters.
std::string redactLongRuns(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (!isTokenChar(line[i])) {
      out += line[i++];
      continue;
    }
    size_t end = i;
    while (end < line.size() && isTokenChar(line[end]))
      ++end;
    // The whole run is judged at once: 19 characters stay, 20 go. As '=' is a token character, a
    // short name goes with its value: "id=abcdefghijklmnopq" is 3 + 17 = 20 and becomes just the
    // marker.
    if (end - i >= kSecretRunLength) {
      out += kRedacted;
    } else {
      out += line.substr(i, end - i);
    }
    i = end;
  }
  return out;
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "", "b", and empty
// text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A PEM block's first line, or an OpenVPN inline block's opening tag.
std::optional<std::string> blockEnd(std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  // The label is left off the returned prefix, so an END line with any label closes the block.
  if (trimmed.starts_with("-----BEGIN ")) return std::string("-----END ");
  for (const std::string_view tag : {"key", "cert", "ca", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret"}) {
    if (trimmed == "<" + std::string(tag) + ">") return "</" + std::string(tag) + ">";
  }
  return std::nullopt;
}

class Report {
 public:
  explicit Report(std::vector<std::string> known) : known_(std::move(known)) {}

  void section(std::string_view title) {
    if (!text_.empty()) text_ += '\n';
    text_ += "== ";
    text_ += title;
    text_ += " ==\n";
  }
  // Each line redacted; a key or certificate block becomes one line.
  void lines(std::string_view text) {
    // Holds the prefix that closes the current block. It is local to the call, so a block that
    // never closes hides the rest of this text but not the next section.
    std::optional<std::string> inside;
    for (const std::string& line : splitLines(text)) {
      if (inside) {
        // The closing line is dropped as well, since the loop continues either way.
        if (trimSpace(line).starts_with(*inside)) inside.reset();
        continue;
      }
      // An assignment on purpose: it stores the closing prefix and tests whether a block begins
      // here.
      if ((inside = blockEnd(line))) {
        text_ += "[a key or certificate block, left out]\n";
        continue;
      }
      text_ += redactLine(line, known_);
      text_ += '\n';
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::vector<std::string> known_;
  std::string text_;
};

// The secrets this user's files hold, so that they are found wherever they appear.
// Read as they stand, unchecked: an expired session or a damaged record
// still holds its secret.
std::vector<std::string> knownSecrets(const Env& env) {
  std::vector<std::string> known;
  // A file that cannot be found, read or decoded adds nothing, and the report goes on.
  if (auto path = sessionPath(env)) {
    ClientSession session;
    if (auto data = readPrivate(env, *path, kSessionFileCap); data && decodeJson(data->view(), session))
      known.emplace_back(session.Cookie.view());
  }
  if (auto path = tunnelStatePath(env)) {
    TunnelState tunnel;
    if (auto data = readPrivate(env, *path, kTunnelFileCap); data && decodeJson(data->view(), tunnel))
      known.emplace_back(tunnel.Secret.view());
  }
  std::erase_if(known, [](const std::string& s) { return s.empty(); });
  return known;
}

// A system file (os-release is a link into /usr/lib on most systems).
std::string readSmallFile(const std::string& path, size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  auto text = readUpTo(fd.get(), cap, path);
  return text ? *text : std::string();
}

// An unreadable file or one without PRETTY_NAME leaves "unknown"; if the name appears twice, the
// last one wins.
std::string osLine(const std::string& osRelease) {
  std::string pretty = "unknown";
  for (const std::string& line : splitLines(readSmallFile(osRelease, 65536))) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = std::string_view(line).substr(12);
    // Strips one matching pair of quotes; the size test keeps a lone quote from being paired with
    // itself.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    pretty = std::string(value);
  }
  utsname u{};
  if (::uname(&u) == 0) pretty += std::string(", kernel ") + u.release + " " + u.machine;
  return pretty;
}

// The output of one program run (standard error joined), or why there is none.
std::string programOutput(const BugReportSystem& sys, const std::string& program, std::vector<std::string> args) {
  // The exit status is not examined; a program's complaint shows up in the joined output.
  auto r = sys.doctor.env->runner().run({.path = program,
                                         .args = std::move(args),
                                         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "SYSTEMD_COLORS=0"},
                                         .captureOutput = true,
                                         .outputCap = kProgramOutputCap,
                                         .stderrToOutput = true,
                                         .timeout = kBugReportProgramTimeout});
  if (!r) return "(" + r.error().text() + ")";
  std::string text(r->output.view());
  // Output captured before the timeout is kept. The 5 is written out here, so change it together
  // with kBugReportProgramTimeout.
  if (r->timedOut) text += "(" + program + " did not finish within 5 seconds)\n";
  return text;
}

std::string journalOf(const BugReportSystem& sys, const std::string& uid) {
  // Identifier and uid must both match. --quiet matters because standard error is joined:
  // journalctl's own notices would otherwise count as output and hide the empty case below.
  std::string text = programOutput(sys, sys.journalProgram,
                                   {"--no-pager", "--quiet", "--output=short-iso", "--lines",
                                    std::to_string(kBugReportJournalEntries), "--identifier=pelmar", "_UID=" + uid});
  if (trimSpace(text).empty()) return "(no entries this user may read)";
  return text;
}

// The newest session directory's OpenVPN log, its last lines.
std::string lastSessionLog(const std::string& runtimeDir) {
  DIR* dir = ::opendir(runtimeDir.c_str());
  if (dir == nullptr) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (err == ENOENT) return "(no tunnel was started on this computer since it booted)";
    return "(" + runtimeDir + ": " + std::strerror(err) +
           "; only root reads the helper's logs: an administrator adds them with: sudo pelmar bugreport)";
  }
  std::string newest;
  struct timespec newestTime {};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kSessionDirPrefix)) continue;
    const std::string log = runtimeDir + "/" + std::string(name) + "/" + kOpenVPNLog;
    struct stat st {};
    // lstat does not follow links, so a log that is a symbolic link is skipped, as is a directory
    // without a log.
    if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Newest by the log's own modification time, seconds first, then nanoseconds; on a tie the
    // first one found stays.
    if (newest.empty() || st.st_mtim.tv_sec > newestTime.tv_sec ||
        (st.st_mtim.tv_sec == newestTime.tv_sec && st.st_mtim.tv_nsec > newestTime.tv_nsec)) {
      newest = log;
      newestTime = st.st_mtim;
    }
  }
  ::closedir(dir);
  if (newest.empty()) return "(no session log in " + runtimeDir + ")";
  // O_NOFOLLOW repeats the refusal of links, because the name could have changed since lstat.
  UniqueFd fd(::open(newest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return "(" + newest + ": " + std::strerror(errno) + ")";
  // The end of a long log is what matters.
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  // A 5 MiB log is read from 1 MiB on, a 3 MiB log from its start.
  const off_t from = size > static_cast<off_t>(kLogReadCap) ? size - static_cast<off_t>(kLogReadCap) : 0;
  if (::lseek(fd.get(), from, SEEK_SET) < 0) return "(" + newest + ": " + std::strerror(errno) + ")";
  auto text = readUpTo(fd.get(), kLogReadCap, newest);
  if (!text) return "(" + text.error().text() + ")";
  std::vector<std::string> lines = splitLines(*text);
  // Of 250 lines the first 50 go. The size test is required: with fewer than 200 lines the end
  // iterator would lie before the beginning. A first line cut by the seek goes too whenever lines
  // are dropped.
  if (lines.size() > kBugReportLogLines) lines.erase(lines.begin(), lines.end() - kBugReportLogLines);
  std::string out = newest + ":\n";
  for (const std::string& line : lines)
    out += line + "\n";
  return out;
}

// The time is UTC, to the second, so two reports within one second get the same name and the
// second is refused.
std::string defaultFileName(const Env& env) {
  const std::time_t t = std::chrono::system_clock::to_time_t(env.clock().now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char name[64];
  std::strftime(name, sizeof name, "pelmar-bugreport-%Y%m%d-%H%M%S.txt", &tm);
  return name;
}

}  // namespace

BugReportSystem systemBugReport(const Env& env) {
  // The doctor part keeps a pointer to env, so env must outlive the returned value.
  return BugReportSystem{.doctor = systemDoctor(env),
                         .journalProgram = "/usr/bin/journalctl",
                         .osRelease = "/etc/os-release",
                         .runtimeDir = kRuntimeDir};
}

// Known secrets go first, while they are still whole. With the secret "x,y", the named pass alone
// would turn "password=x,y" into "password=[redacted],y", and the secret could no longer be found.
std::string redactLine(std::string_view line, const std::vector<std::string>& known) {
  std::string text(line);
  for (const std::string& secret : known) {
    // An empty string matches at every position, so the loop below would insert markers without
    // end.
    if (secret.empty()) continue;
    // Resuming after the marker keeps a secret such as "red" from matching inside it again and
    // again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  return printable(redactLongRuns(redactNamedValues(std::move(text))));
}

std::string bugReportText(const BugReportSystem& sys) {
  const Env& env = *sys.doctor.env;
  Report report(knownSecrets(env));
  report.section("pelmar bugreport");
  report.lines("created " + formatRFC3339(env.clock().now()) + " by uid " + std::to_string(::getuid()));
  report.section("version");
  report.lines(std::string("pelmar ") + pelmarVersion + "\nportal: " + approvedPortalOrigin);
  report.section("system");
  report.lines(osLine(sys.osRelease));
  report.section("doctor");
  std::string doctor;
  // Warning is tested first because the doctor's warnings also carry OK = true.
  for (const DoctorLine& line : runDoctorChecks(sys.doctor))
    doctor += std::string(line.Warning ? "! " : line.OK ? "\u2713 " : "\u2717 ") + line.Text + "\n";
  report.lines(doctor);
  report.section("journal: this user's side (the controller, the commands)");
  // Run by root, this section and the next ask for the same uid, 0.
  report.lines(journalOf(sys, std::to_string(::getuid())));
  report.section("journal: the root side (_UID=0)");
  report.lines(journalOf(sys, "0"));
  report.section("the last tunnel's OpenVPN log");
  report.lines(lastSessionLog(sys.runtimeDir));
  return report.text();
}

Result<void> bugreportCommand(const std::vector<std::string>& args, std::ostream& out, const Env& env) {
  const std::string path = args.size() > 1 ? args[1] : defaultFileName(env);
  // Built in full before the file is opened, so the file exists only while finished text is being
  // written.
  const std::string text = bugReportText(systemBugReport(env));
  if (path == "-") {
    out << text;
    return {};
  }
  // O_EXCL means that an existing file is never overwritten, and that the file removed after a
  // failed write is one created here.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return fail(path + " already exists; name another file");
    return fail(errnoError(errno, "cannot write " + path));
  }
  // fsync runs only after a complete write, so a zero err below means that errno holds fsync's
  // cause.
  if (const int err = writeFully(fd.get(), text, WhenFull::kWaitForRoom); err != 0 || ::fsync(fd.get()) != 0) {
    // Taken before the close and the unlink, which may change errno.
    const int cause = err != 0 ? err : errno;
    fd.reset();
    ::unlink(path.c_str());
    return fail(errnoError(cause, "cannot write " + path));
  }
  out << "Wrote " << printable(path) << "; it holds no password, cookie, grant or key: send it to your administrator\n";
  return {};
}

}  // namespace pelmar
