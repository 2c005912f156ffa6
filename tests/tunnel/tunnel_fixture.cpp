/*
 * Makes the config directory private, whatever the umask or its earlier mode.
 */
#include "tunnel_fixture.h"

#include <sys/stat.h>

namespace pelmar::testing {

void TunnelFixture::ensureDir() const {
  ::mkdir(configDir().c_str(), 0700);
  ::chmod(configDir().c_str(), 0700);
}

}  // namespace pelmar::testing
