#pragma once

#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "portal/session.h"

namespace pelmar {

// Withdraws this computer's device for one server: reads the device number
// from the per-account profile (else the older-layout one), stops a tunnel to
// that server, asks the portal to revoke the device, and deletes the file that
// was read only once the portal confirmed the revocation. A portal that
// answers 404 (it does not know the device: forgotten, or rebuilt) leaves
// nothing to revoke, and the per-account file is deleted then too; an
// older-layout file stays, as it may belong to another account.
Result<void> removeDevice(const ClientSession& session, std::string_view server, const Env& env);

// `pelmar remove-device SERVER`: the saved session, then removeDevice.
Result<void> removeDevice(std::string_view server, const Env& env);

}  // namespace pelmar
