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
#include "support/test_env.h"

namespace pelmar::testing {

// Answers the terminal and helper questions as told and records every
// connect it is asked for; `onConnect` decides the outcome.
class FakeAgentHost : public AgentSystem {
 public:
  bool terminal = false;
  bool unattended = false;
  bool reconnectingNow = false;
  std::string unavailableReason;
  std::optional<AgentReconnect> progress;
  int probes = 0;
  struct Connect {
    std::string username, requested;
  };
  std::vector<Connect> connects;
  std::function<Result<void>(std::string_view requested, std::ostream& out)> onConnect;
  // What env() hands out: the real clock and nothing set, until a test sets it.
  Env envHere = testEnv(systemClock());

  bool standardInputIsTerminal() override { return terminal; }
  bool unattendedVPNAvailable() override {
    ++probes;
    return unattended;
  }
  Result<void> connectTunnel(const ClientSession& session, std::string_view requested, std::ostream& out) override {
    connects.push_back({session.Username, std::string(requested)});
    if (onConnect) return onConnect(requested, out);
    return {};
  }
  const Env& env() override { return envHere; }
  bool reconnecting() override { return reconnectingNow; }
  std::string helperUnavailableReason() override { return unavailableReason; }
  std::optional<AgentReconnect> reconnectProgress() override { return progress; }
};

// A private configuration directory (the system's env) and an in-process development portal
// (accounts "alice" and "bob", servers "vpn-one" and "vpn-two").
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void saveSession(const std::string& username = "alice");
  void saveTunnel(const std::string& serverID, int port, const std::string& secret);

  // The env over home (as the config home) and the portal, as the system's.
  const Env& env() { return sys.envHere; }

  TempDir home;
  std::unique_ptr<devportal::DevPortal> portal;
  FakeAgentHost sys;
};

}  // namespace pelmar::testing
