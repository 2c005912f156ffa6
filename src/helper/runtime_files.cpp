/*
 * Prepares on disk what one OpenVPN start needs, and can clear it away again. prepareTunnel makes
 * a session directory, draws a random management password, picks a loopback port and writes the
 * filtered profile, the login file and the password file. A guard removes the directory on every
 * early return until all three files are written; after that it belongs to the caller.
 */
#include "helper/runtime_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/directories.h"
#include "base/fd_io.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "helper/session_files.h"

namespace pelmar {

namespace {

constexpr std::string_view kStaticChallenge = "static-challenge ";

// Writes a new file (or truncates one) with mode 0600 and fsyncs it.
Result<void> writeRuntimeFile(const std::string& path, std::string_view data) {
  // With O_NOFOLLOW a symbolic link at the final name makes the open fail instead of truncating
  // the link's target.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failErrno(errno, "open " + path);
  // The mode passed to open counts only for a newly created file and is reduced by the umask, so
  // it is set again here for both cases.
  if (::fchmod(fd.get(), 0600) != 0) return failErrno(errno, "chmod " + path);
  if (const int err = writeFully(fd.get(), data); err != 0) return failErrno(err, "write " + path);
  if (::fsync(fd.get()) != 0) return failErrno(errno, "sync " + path);
  // Closed by hand because an error from close would be lost in the destructor.
  if (fd.reset() != 0) return failErrno(errno, "close " + path);
  return {};
}

// A nonzero return would stop nftw, so 0 is returned even when remove fails and the walk goes on
// to the other entries.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

// FTW_DEPTH visits a directory after its contents, so it can be empty by the time remove reaches
// it. FTW_PHYS reports a link itself, leaving its target alone.
void removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

Secret base64URLNoPad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Secret out;
  // The exact output length, 4n/3 rounded up: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the unsigned char step a byte such as 0xFF could sign-extend where char is signed and
  // overwrite its neighbours' bits.
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters, two bytes give three. For 32 bytes, ten full groups
  // give 40 and the last two bytes 3 more.
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Secret profileWithoutStaticChallenge(std::string_view profile) {
  Secret out;
  out.reserve(profile.size());
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t nl = profile.find('\n', start);
    const std::string_view piece = profile.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!piece.starts_with(kStaticChallenge)) {
      // The newline goes before each kept line but the first, so "a\nstatic-challenge x\nb\n"
      // becomes "a\nb\n", and dropping the opening line leaves no blank one.
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<int> freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failErrno(errno, "listen tcp 127.0.0.1:0");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The socket closes on
  // return, so the number is not reserved for the caller.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return failErrno(errno, "listen tcp 127.0.0.1:0");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return failErrno(errno, "listen tcp 127.0.0.1:0");
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<PreparedTunnel> prepareTunnel(const PrivilegedProfileRequest& request, std::string_view runtimeDirView) {
  const std::string runtimeDir(runtimeDirView);
  if (auto made = makeDirAll(runtimeDir, 0700); !made) return fail(made.error());
  if (::chmod(runtimeDir.c_str(), 0700) != 0) return failErrno(errno, "chmod " + runtimeDir);

  std::string dir = runtimeDir + "/" + kSessionDirPrefix + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr)
    return failErrno(errno, "mkdtemp " + runtimeDir + "/" + kSessionDirPrefix + "*");
  // The guard holds a reference to `dir`, which must therefore be declared before it and keep its
  // value.
  SessionDirGuard cleanup(dir);
  if (::chmod(dir.c_str(), 0700) != 0) return failErrno(errno, "chmod " + dir);

  unsigned char raw[32];
  const ssize_t got = ::getrandom(raw, sizeof raw, 0);
  PreparedTunnel prepared;
  if (got == static_cast<ssize_t>(sizeof raw))
    prepared.Reply.Secret = base64URLNoPad({reinterpret_cast<const char*>(raw), sizeof raw});
  // Wiped before the result is tested, so a short or failed read leaves no random bytes on the
  // stack either.
  zeroBytes(raw, sizeof raw);
  if (got != static_cast<ssize_t>(sizeof raw)) return failErrno(errno, "read random bytes");
  auto port = freeLoopbackPort();
  if (!port) return fail(port.error());
  prepared.Reply.Port = *port;

  const Secret profile = profileWithoutStaticChallenge(request.Profile.view());
  // Built in place, so no unzeroed temporary ever holds the grant or password.
  Secret auth;
  // The 9 is the eight characters of "\nGRANT1:" plus the final newline.
  auth.reserve(request.Username.size() + request.Grant.size() + 9);
  auth.append(request.Username).append("\nGRANT1:").append(request.Grant.view()).append("\n");
  Secret control;
  control.reserve(prepared.Reply.Secret.size() + 1);
  control.append(prepared.Reply.Secret.view()).append("\n");
  for (const auto& [name, data] : {std::pair<const char*, std::string_view>{kProfileFile, profile.view()},
                                   {kAuthFile, auth.view()},
                                   {kControlFile, control.view()}}) {
    if (auto w = writeRuntimeFile(dir + "/" + name, data); !w) return fail(w.error());
  }
  // Must stay after the last write: a failure beyond this point would leave the directory behind.
  cleanup.keep();
  prepared.SessionDir = dir;
  return prepared;
}

}  // namespace pelmar
