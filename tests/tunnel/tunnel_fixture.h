#pragma once

#include <string>

#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tunnel/tunnel_state.h"

namespace pelmar::testing {

// A private config directory (<temp>/pelmar) for one test.
class TunnelFixture {
 public:
  // The env whose config directory is this one, on the given clock.
  Env env(Clock& clock = systemClock()) const { return testEnv(clock, dir_.path()); }

  std::string configDir() const { return dir_ / "pelmar"; }
  std::string recordPath() const { return dir_ / "pelmar/tunnel.json"; }

  // Writes tunnel.json as the private-file rules want it.
  void writeRecord(const std::string& json) const {
    ensureDir();
    writeFile(recordPath(), json, 0600);
  }
  void saveRecord(const std::string& serverID, int port, const std::string& secret) const {
    writeRecord(R"({"server_id":")" + serverID + R"(","port":)" + std::to_string(port) + R"(,"secret":")" + secret +
                R"("})");
  }

 private:
  void ensureDir() const;
  TempDir dir_;
};

}  // namespace pelmar::testing
