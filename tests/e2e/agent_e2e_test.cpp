// The controller's connect, switch and disconnect through its socket, as
// root, inside the private namespaces of sandbox.sh: `pelmar agent` of an
// ordinary desktop user with no terminal, real sudo, the real helper, real
// OpenVPN client and servers, and the development portal.
#include <gtest/gtest.h>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

std::string runSandbox(const std::vector<std::string>& sandboxOptions, const std::string& scenario) {
  return testing::runSteps(sandboxOptions, "agent_steps.sh", {scenario});
}

class AgentEndToEnd : public testing::SandboxedTest {};

// The line after the fixed refusal: what actually stops the helper here (the
// sandbox has no group pelmar).
constexpr const char* kGroupMissing =
    "you may not start the VPN helper: the group pelmar does not exist, so no sudo rule is installed; ask your "
    "administrator to install the pelmar package";

TEST_F(AgentEndToEnd, ConnectsSwitchesAndDisconnectsThroughTheSocket) {
  EXPECT_EQ(runSandbox({"--server", "office-1:Office VPN:1194", "--server", "lab-2:Lab VPN:1195"}, "connect-switch"),
            "> {\"version\":1,\"action\":\"status\"}\n"
            "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true}}\n"
            "> {\"version\":1,\"action\":\"connect\",\"server_id\":\"office-1\"}\n"
            "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
            "\"server_id\":\"office-1\",\"address\":\"10.8.0.2\"}}\n"
            "> {\"version\":1,\"action\":\"switch\",\"server_id\":\"lab-2\"}\n"
            "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,"
            "\"server_id\":\"lab-2\",\"address\":\"10.9.0.2\"}}\n"
            "> {\"version\":1,\"action\":\"connect\"}\n"
            "{\"version\":1,\"ok\":false,\"error\":\"already connected to lab-2; disconnect or switch first\"}\n"
            "> {\"version\":1,\"action\":\"disconnect\"}\n"
            "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true}}\n"
            "openvpn clients 0\n"
            "[agent exit 0]\n"
            "agent.sock absent\n"
            "agent output:\n"
            "Pelmar controller ready.\n"
            // The controller's journal: what it did and what it refused.
            "connect office-1: connected\n"
            "switch lab-2: connected\n"
            "connect: already connected to lab-2; disconnect or switch first\n"
            "disconnected\n");
}

TEST_F(AgentEndToEnd, WithoutTheSudoRuleConnectNeedsATerminal) {
  EXPECT_EQ(runSandbox({"--no-sudo-rule", "--no-vpn-server"}, "no-sudo-rule"),
            "> {\"version\":1,\"action\":\"status\"}\n"
            "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":false}}\n"
            "> {\"version\":1,\"action\":\"connect\"}\n"
            "{\"version\":1,\"ok\":false,\"error\":\"VPN control needs an interactive terminal until the native "
            "privilege helper is installed\\n" +
                std::string(kGroupMissing) +
                "\"}\n"
                "[agent exit 0]\n"
                "agent.sock absent\n"
                "agent output:\n"
                "Pelmar controller ready.\n"
                "connect: VPN control needs an interactive terminal until the native privilege helper is installed\n"
                "connect: " +
                kGroupMissing + "\n");
}

}  // namespace
}  // namespace pelmar
