#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "rootcheck/helper_records.h"

namespace pelmar {

// A prepared tunnel start: the reply to send once OpenVPN is connected and
// the new session directory holding profile.ovpn, auth.txt and control.txt.
struct PreparedTunnel {
  HelperReply Reply;
  std::string SessionDir;
};

// For a request that verifyPrivilegedProfile passed: makes runtimeDir 0700, a fresh "session-"
// directory 0700 in it, a 43-character management password, a free loopback
// port and the three runtime files (0600). Directory, random source, port and
// write failures are the system errors. On failure the session directory is
// gone again.
Result<PreparedTunnel> prepareTunnel(const PrivilegedProfileRequest& request, std::string_view runtimeDir);

// A TCP port on 127.0.0.1 that was free a moment ago (bound on port 0 and released).
Result<int> freeLoopbackPort();

// The profile with every line that begins with "static-challenge " left out,
// everything else byte for byte (OpenVPN cannot run as a daemon with one).
Secret profileWithoutStaticChallenge(std::string_view profile);

// 32 bytes as unpadded base64url: 43 characters.
Secret base64URLNoPad(std::string_view bytes);

// Removes a directory tree without following symbolic links; errors are ignored.
void removeTree(const std::string& path);

// Removes a session directory when the scope ends, unless kept.
class SessionDirGuard {
 public:
  explicit SessionDirGuard(const std::string& dir) : dir_(dir) {}
  SessionDirGuard(const SessionDirGuard&) = delete;
  SessionDirGuard& operator=(const SessionDirGuard&) = delete;
  ~SessionDirGuard() {
    if (!keep_) removeTree(dir_);
  }
  void keep() { keep_ = true; }

 private:
  const std::string& dir_;
  bool keep_ = false;
};

}  // namespace pelmar
