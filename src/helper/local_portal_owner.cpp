#include "helper/local_portal_owner.h"

#include <vector>

#include "tunnel/listener_owner.h"

namespace pelmar {

Result<void> checkLocalTestPortalOwner() {
  auto owners = loopbackListenerOwners(kLocalTestPortalPort);
  if (!owners) return fail(Error::wrap("cannot check the owner of the local development portal", owners.error()));
  // With nothing listening a user could still bind the port before the
  // request connects, so that counts as not root's too.
  if (owners->empty()) return fail("local development portal is not root's");
  for (uid_t uid : *owners) {
    if (uid != 0) return fail("local development portal is not root's");
  }
  return {};
}

}  // namespace pelmar
