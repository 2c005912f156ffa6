// pelmar-devportal: the local development portal as a program, for the demo
// and end-to-end tests. Serves until SIGINT or SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "devportal.h"

namespace {

using pelmar::Error;
using pelmar::fail;
using pelmar::Result;
namespace dp = pelmar::devportal;

// Printed only when --help or -h is the sole argument; a wrong command line gets its error message
// alone.
constexpr const char* kUsage =
    "Usage: pelmar-devportal --accounts FILE|- [--server ID:NAME:REMOTE:PORT:SERVER_CN ...]\n"
    "       [--listen HOST:PORT] [--https --tls-name NAME] [--state-dir DIR] [--fixed-code CODE]\n"
    "       [--grant-lifetime SECONDS] [--request-log FILE]";

// The options member is handed to the portal, while the rest steers this program: certificate,
// state files and log.
struct Config {
  dp::Options options;
  bool https = false;
  std::string tlsName;
  std::string stateDir;
  std::string requestLog;  // a line per answered request, when set
};

// Empty fields are kept, so "a::b" gives three fields and "" gives one empty field. There is no
// escape for a colon inside a field.
std::vector<std::string> splitColons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(':', start);
    // At the last field end is npos; the length is then far too large and substr cuts it to what
    // remains.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// In bytes. The read loop tests it before each read, so text can pass it by up to one buffer
// before the file is refused.
constexpr size_t kAccountsCap = 65536;

// The whole text must be a decimal number from min to 65535. A min of 0 lets --listen ask for any
// free port, while a server's port starts at 1.
Result<int> parsePort(const std::string& text, int min) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so "1194x" parses as 1194 and is caught
  // only because p falls short of the end.
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > 65535) {
    return fail("invalid port \"" + text + "\"");
  }
  return v;
}

// Accounts, one "USER:PASSWORD[:ROLE]" per line, from standard input ("-") or
// from a file that only the caller can read: passwords stay out of argv.
Result<std::vector<dp::Account>> readAccounts(const std::string& source) {
  int fd = STDIN_FILENO;
  if (source != "-") {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open of
    // a FIFO from waiting for a writer, so the check below gets to reject it.
    fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return pelmar::failErrno(errno, "cannot read " + source);
    struct stat st {};
    // The checks look at the open descriptor, not at the path again, so the file checked is the
    // file read. Modes 0600 and 0400 pass, 0640 fails.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(fd);
      return fail("accounts file " + source + " must be a regular file of this user that others cannot read");
    }
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Ends on end of input, on an error or once the cap is passed; n keeps the last read's result
  // for the checks after the loop.
  while (text.size() <= kAccountsCap && (n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  // Saved first because close may change errno; it counts only when n is negative.
  const int err = errno;
  if (fd != STDIN_FILENO) ::close(fd);
  if (n < 0) return pelmar::failErrno(err, "cannot read " + source);
  if (text.size() > kAccountsCap) return fail("accounts in " + source + " exceed 65536 bytes");

  std::vector<dp::Account> accounts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still taken; start then passes the end of text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto f = splitColons(line);
    // "ann:pw" gets the role "user" and "ann:pw:admin" the role "admin". A password therefore
    // can't contain a colon, as the part after it would be read as the role.
    if (f.size() < 2 || f.size() > 3 || f[0].empty() || f[1].empty()) {
      return fail("accounts in " + source + " take USER:PASSWORD[:ROLE] per line");
    }
    accounts.push_back({f[0], f[1], f.size() == 3 ? f[2] : "user", {}});
  }
  return accounts;
}

// Goes from left to right: a repeated --server adds a server, while any other repeated option
// replaces the earlier value. Checks that span several options wait until after the loop, so their
// order on the command line doesn't matter.
Result<Config> parseArgs(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own i, so the value isn't read again as an option. --https takes no
    // value and is handled before this is called.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return fail(arg + " needs a value");
      return std::string(argv[++i]);
    };
    if (arg == "--https") {
      c.https = true;
      continue;
    }
    auto v = value();
    if (!v) return fail(v.error());
    if (arg == "--accounts") {
      auto accounts = readAccounts(*v);
      if (!accounts) return fail(accounts.error());
      c.options.Accounts = std::move(*accounts);
    } else if (arg == "--server") {
      auto f = splitColons(*v);
      if (f.size() != 5) return fail("--server takes ID:NAME:REMOTE:PORT:SERVER_CN");
      auto port = parsePort(f[3], 1);
      if (!port) return fail(port.error());
      c.options.Servers.push_back({f[0], f[1], f[2], *port, f[4]});
    } else if (arg == "--listen") {
      // The last colon splits, so the host may hold colons itself: "::1:8443" gives host "::1" and
      // port 8443.
      auto colon = v->rfind(':');
      if (colon == std::string::npos) return fail("--listen takes HOST:PORT");
      auto port = parsePort(v->substr(colon + 1), 0);
      if (!port) return fail(port.error());
      c.options.Host = v->substr(0, colon);
      c.options.Port = *port;
    } else if (arg == "--tls-name") {
      c.tlsName = *v;
    } else if (arg == "--state-dir") {
      c.stateDir = *v;
    } else if (arg == "--fixed-code") {
      c.options.FixedCode = *v;
    } else if (arg == "--request-log") {
      c.requestLog = *v;
    } else if (arg == "--grant-lifetime") {
      // Borrows the port parser, which bounds the lifetime to 1 to 65535 seconds; its message
      // about a port is replaced.
      auto secs = parsePort(*v, 1);
      if (!secs) return fail("invalid grant lifetime");
      c.options.GrantLifetime = std::chrono::seconds(*secs);
    } else {
      return fail("unknown option " + arg);
    }
  }
  // An accounts file with only blank lines ends up here too.
  if (c.options.Accounts.empty()) return fail("no accounts: pass --accounts FILE (or - for standard input)");
  if (c.https && c.stateDir.empty()) return fail("--https needs --state-dir for the portal's CA certificate");
  if (c.tlsName.empty()) c.tlsName = c.options.Host;
  return c;
}

// Writes a file whole, replacing what was there; keys get mode 0600. The
// temporary file is created exclusively under a random name, so nothing that
// stands in the directory beforehand can receive the data.
Result<void> writeState(const std::string& dir, const std::string& name, const std::string& data, mode_t mode) {
  std::string path = dir + "/" + name;
  std::string tmp = dir + "/." + name + "-XXXXXX";
  // mkostemp replaces the X's in tmp itself, so tmp names the real file from here on. It lies in
  // the target directory because rename can't cross file systems.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return pelmar::failErrno(errno, "cannot write " + path);
  // The mode is set before any data goes in, and the data is synced before the rename gives it its
  // final name. A short write counts as a failure.
  bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // With ok set, it was rename that failed; its errno must be taken before unlink can change it.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return pelmar::failErrno(err, "cannot write " + path);
  }
  return {};
}

// The state directory receives keys: it must be a real directory of the
// caller that no one else can write to (as root, one made by another user
// would hand that user the files).
Result<void> checkStateDir(const std::string& dir) {
  // An existing directory is fine at this point; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pelmar::failErrno(errno, "cannot create " + dir);
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link to a directory fails the S_ISDIR test. Mode
  // 0755 passes, 0775 doesn't.
  if (::lstat(dir.c_str(), &st) != 0) return pelmar::failErrno(errno, "cannot create " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail("state directory " + dir + " must be a directory of this user that others cannot write to");
  }
  return {};
}

// The files a test OpenVPN server and https callers need: the VPN CA, a
// server certificate per server, and (with https) the portal's own CA.
Result<void> writeStateDir(const Config& c, const pelmar::pki::Authority& vpnCA,
                           const std::optional<pelmar::pki::Authority>& portalCA) {
  if (c.stateDir.empty()) return {};
  if (auto r = checkStateDir(c.stateDir); !r) return r;
  if (auto r = writeState(c.stateDir, "vpn-ca.crt", vpnCA.certPem(), 0644); !r) return r;
  for (const dp::Server& s : c.options.Servers) {
    // Each run issues new certificates and keys, which replace those of the run before.
    auto cert = vpnCA.issueServer(s.ServerCN);
    if (!cert) return fail(Error::wrap("cannot issue the server certificate for " + s.ID, cert.error()));
    if (auto r = writeState(c.stateDir, "server-" + s.ID + ".crt", cert->CertPem, 0644); !r) return r;
    if (auto r = writeState(c.stateDir, "server-" + s.ID + ".key", cert->KeyPem, 0600); !r) return r;
  }
  if (portalCA) {
    if (auto r = writeState(c.stateDir, "portal-ca.crt", portalCA->certPem(), 0644); !r) return r;
  }
  return {};
}

// The state files are written before the portal starts, so whoever sees the url line can already
// read them.
Result<void> serve(int argc, char** argv) {
  auto config = parseArgs(argc, argv);
  if (!config) return fail(config.error());

  std::optional<pelmar::pki::Authority> portalCA;
  if (config->https) {
    auto ca = pelmar::pki::Authority::create({"Pelmar Development Portal CA", ""});
    if (!ca) return fail(Error::wrap("cannot create the portal CA", ca.error()));
    auto cert = ca->issueServer(config->tlsName);
    if (!cert) return fail(Error::wrap("cannot issue the portal certificate", cert.error()));
    portalCA = *ca;
    config->options.Tls = *cert;
  }
  auto vpnCA = pelmar::pki::Authority::create();
  if (!vpnCA) return fail(Error::wrap("cannot create the VPN CA", vpnCA.error()));
  // The portal signs device profiles with the same CA that signs the server certificates in the
  // state directory. Left unset, the portal would make its own, and the two sides wouldn't accept
  // each other.
  config->options.VpnCA = *vpnCA;
  if (auto r = writeStateDir(*config, *vpnCA, portalCA); !r) return r;

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. Without it a signal could end the process through its default
  // action instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::ofstream requestLog;
  if (!config->requestLog.empty()) {
    requestLog.open(config->requestLog, std::ios::app);
    if (!requestLog) return fail("cannot open the request log " + config->requestLog);
    // The stream is captured by reference; it is declared before the portal and so outlives it.
    // Each line is flushed at once for readers that follow the log.
    config->options.OnAnswered = [&requestLog](const std::string& line) { requestLog << line << std::endl; };
  }
  // Copied because the options are moved away on the next line.
  auto accounts = config->options.Accounts;
  auto portal = dp::DevPortal::start(std::move(config->options));
  if (!portal) return fail(portal.error());
  for (const dp::Account& a : accounts) {
    std::cout << "account " << a.Username << " role " << a.Role << " totp-secret " << (*portal)->totpSecret(a.Username)
              << '\n';
  }
  // Printed last and flushed together with the account lines, so a reader that waits for the url
  // has every account by then.
  std::cout << "url " << (*portal)->origin() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  (*portal)->stop();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage << '\n';
    return 0;
  }
  auto r = serve(argc, argv);
  if (!r) {
    std::cerr << "pelmar-devportal: " << r.error().text() << '\n';
    return 1;
  }
  return 0;
}
