#include "helper/helper_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/json.h"
#include "base/secret.h"
#include "helper/abandoned_starts.h"
#include "helper/management_guard.h"
#include "helper/openvpn_start.h"
#include "helper/request.h"
#include "helper/runtime_files.h"
#include "helper/session_cleanup.h"
#include "rootcheck/fixed_paths.h"
#include "rootcheck/helper_lock.h"
#include "rootcheck/root_checks.h"
#include "rootcheck/test_origin.h"

namespace pelmar {

namespace {

// Steps 11 on: runtime files, OpenVPN, the wait, the reply.
Result<void> startTunnel(std::string_view requestBytes, std::ostream& out, ProcessRunner& runner, Clock& clock) {
  auto prepared = prepareLinuxVPN(requestBytes, kRuntimeDir);
  if (!prepared) return fail(prepared.error());
  // Until the start is complete, every way out stops the OpenVPN started for
  // it (one that hangs or ignored the management signal would otherwise run
  // on with no one able to reach it) and removes the session directory, all
  // before the lock is released.
  struct Cleanup {
    const std::string& dir;
    Clock& clock;
    bool kept = false;
    void keep() { kept = true; }
    ~Cleanup() {
      if (kept) return;
      stopOpenVPNsOf(dir, clock);
      removeTree(dir);
    }
  } cleanup{prepared->SessionDir, clock};

  // Unguarded, the tunnel still works; only other local users could block its control port.
  if (auto guarded = guardManagementPort(static_cast<int>(prepared->Reply.Port), prepared->SessionDir, runner);
      !guarded) {
    std::cerr << "pelmar: warning: " << guarded.error().text() << '\n';
  }
  if (auto started = startOpenVPN(prepared->SessionDir, static_cast<int>(prepared->Reply.Port), runner); !started) {
    return started;
  }
  const tunnelState state("", prepared->Reply.Port, prepared->Reply.Secret);
  if (auto ready = waitVPNReadyAndDiscardSecrets(state, prepared->SessionDir, clock); !ready) return ready;
  cleanup.keep();

  Secret reply = encodeJson(prepared->Reply);
  reply.str() += '\n';
  out.write(reply.view().data(), static_cast<std::streamsize>(reply.size()));
  out.flush();
  if (!out) return failErrno(errno ? errno : EIO, "write reply");
  return {};
}

}  // namespace

Result<void> runLinuxVPNHelper(int inputFd, std::ostream& out, ProcessRunner& runner, Clock& clock) {
  if (::geteuid() != 0) return fail("privileged VPN helper requires root");
  if (auto ok = rootOwnedLinuxPath(kInstalledProgram, true); !ok) return ok;
  if (auto ok = rootOwnedLinuxPath(kOpenVPNProgram, true); !ok) return ok;
  if (auto made = makeDirAll(kRuntimeDir, 0700); !made) return made;
  if (auto ok = rootOwnedLinuxPath(kRuntimeDir, false); !ok) return ok;

  // Declared before the lock, so the lock is released before the bytes are zeroed.
  auto bytes = readPrivilegedVPNRequestWithin(inputFd, kHelperRequestDeadline, clock);
  if (!bytes) return fail(bytes.error());
  privilegedProfileRequest request;
  if (auto decoded = decodePrivilegedRequest(bytes->view(), request); !decoded) return decoded;

  auto lock = acquireLinuxVPNHelperLock(kRuntimeDir);
  if (!lock) return fail(lock.error());
  sweepAbandonedStarts(kRuntimeDir, clock);
  removeFinishedSessions(kRuntimeDir);
  if (auto verified = verifyPrivilegedProfile(request, linuxTestOriginAllowed()); !verified) return verified;
  return startTunnel(bytes->view(), out, runner, clock);
}

}  // namespace pelmar
