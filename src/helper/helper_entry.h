#pragma once

#include "base/env.h"
#include "base/error.h"
#include "base/process.h"
#include "base/secret.h"
#include "rootcheck/helper_records.h"

namespace pelmar {

// "pelmar vpn-helper-connect", run as root through sudo. Trusts nothing its
// caller says: checks root, the root ownership of /usr/local/bin/pelmar,
// /usr/sbin/openvpn and /run/pelmar, reads the request from inputFd within 5
// seconds, checks its patterns, takes the helper lock, verifies the profile
// with the portal, prepares the session directory, starts OpenVPN and waits
// for it to connect. The only bytes ever written to outputFd are the reply,
// {"port":N,"secret":"..."} and a newline, once the tunnel is up and the
// runtime credentials are gone, written within kHelperReplyDeadline. An abort
// signal (installHelperSignalHandling) ends the start at its next step.
// Clean-ups on return, in order: OpenVPN and the session directory when the
// reply was not written, the lock, the request bytes.
// The reply line, {"port":N,"secret":"..."} and a newline, built in one
// Secret so the management password is never left in a freed buffer.
Secret helperReplyLine(const HelperReply& reply);

Result<void> runPrivilegedHelper(int inputFd, int outputFd, const Env& env);

}  // namespace pelmar
