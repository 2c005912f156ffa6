#pragma once

namespace pelmar {

// Puts the helper process in a known state before anything else runs (a
// caller of sudo chooses what sudo keeps): the environment is cleared down to
// "PATH=/usr/bin:/bin" and "HOME=/var/empty" (no OPENSSL_CONF, no proxy for
// the portal calls) and sudo's "SUDO_UID" when present (children get an
// environment of their own), umask 077, working directory "/", no core files (the
// process holds the grant, the cookie and the management password), and every
// descriptor above 2 close-on-exec, so OpenVPN inherits only 0, 1 and 2.
void hardenHelperProcess();

}  // namespace pelmar
