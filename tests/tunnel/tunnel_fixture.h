#pragma once

#include <string>

#include "support/temp_dir.h"
#include "tunnel/tunnel_state.h"

namespace pelmar::testing {

// A private config directory (XDG_CONFIG_HOME=<temp>) for one test.
class TunnelFixture {
 public:
  TunnelFixture() : env_("XDG_CONFIG_HOME", dir_.path().c_str()) {}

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
  ScopedEnv env_;
};

}  // namespace pelmar::testing
