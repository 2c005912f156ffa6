#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "portal/session.h"

namespace pelmar {

// Withdraws this computer's device for one server: reads the device number
// from the per-account profile (else the older-layout one), stops a tunnel to
// that server, asks the portal to revoke the device, and deletes the file that
// was read only once the portal confirmed the revocation.
Result<void> removeDevice(const clientSession& session, std::string_view server);

// `pelmar remove-device SERVER`: the saved session, then removeDevice.
Result<void> removeDevice(std::string_view server, Clock& clock);

}  // namespace pelmar
