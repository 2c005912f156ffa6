#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/actions.h"
#include "devportal.h"
#include "support/temp_dir.h"

namespace pelmar::testing {

// Answers the terminal and helper questions as told and records every
// connect it is asked for; `onConnect` decides the outcome.
class FakeAgentHost : public AgentHost {
 public:
  bool terminal = false;
  bool unattended = false;
  bool reconnectingNow = false;
  std::string unavailableReason;
  std::optional<agentReconnect> progress;
  int probes = 0;
  struct Connect {
    std::string username, requested;
  };
  std::vector<Connect> connects;
  std::function<Result<void>(std::string_view requested, std::ostream& out)> onConnect;

  bool standardInputIsTerminal() override { return terminal; }
  bool unattendedVPNAvailable() override {
    ++probes;
    return unattended;
  }
  Result<void> connectTunnel(const clientSession& session, std::string_view requested, std::ostream& out) override {
    connects.push_back({session.Username, std::string(requested)});
    if (onConnect) return onConnect(requested, out);
    return {};
  }
  Clock& clock() override { return systemClock(); }
  bool reconnecting() override { return reconnectingNow; }
  std::string helperUnavailableReason() override { return unavailableReason; }
  std::optional<agentReconnect> reconnectProgress() override { return progress; }
};

// A private configuration directory and an in-process development portal
// (accounts "alice" and "bob", servers "vpn-one" and "vpn-two").
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void saveSession(const std::string& username = "alice");
  void saveTunnel(const std::string& serverID, int port, const std::string& secret);

  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", home.path().c_str()};
  std::unique_ptr<devportal::DevPortal> portal;
  std::unique_ptr<ScopedEnv> portalEnv;
  FakeAgentHost host;
};

}  // namespace pelmar::testing
