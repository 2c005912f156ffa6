// A matrix of VPN server settings, as root, inside the private namespaces of
// sandbox.sh: each row is one configuration of the sandbox's two OpenVPN
// servers, and every row runs the same script (matrix_steps.sh): connect
// through the controller, status, what the tunnel got, the row's own stretch,
// a drop that the controller must bring back, switch, disconnect, and nothing
// comes back. Each row is its own test, so rows run side by side; the times
// the script measured are printed, not asserted.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "steps_in_sandbox.h"

namespace pelmar {
namespace {

struct Row {
  const char* name;
  std::vector<std::string> options;  // sandbox options beyond the two servers
  const char* hold;                  // the script's stretch for this row
  std::string firstName = "VPN One";
  // What the tunnel got: address and the routes the client added.
  std::string address = "10.8.0.2/24";
  std::string routes4;
  std::string routes6;
  std::string dns;  // resolvectl's lines, where the row pushes DNS
  // What `pelmar doctor` says of the server's settings while the tunnel is up.
  std::string doctor = "doctor: no word on the server\n";
  std::string held;                    // the stretch's lines
  int dropsHeld = 0;                   // drops the controller brought back during the stretch
  std::vector<std::string> lastNotes;  // the controller's last words on the tunnel, if any
  bool dropAndSwitch = true;
  std::string ownLines;    // the stretch's lines that replace the drop, switch and disconnect
  std::string journal;     // journal lines of the controller beyond the notifications
  std::string afterAgent;  // the script's lines once the controller has exited
};

// A row is named by its name alone (in test names and failures).
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

const std::string kConnectRequest = "> {\"version\":1,\"action\":\"connect\",\"server_id\":\"vpn-one\"}\n";
// The controller's reply to the connect: the tunnel's own address as the
// row's address line begins.
std::string connectedReply(const std::string& address) {
  return "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"connected\",\"can_control\":true,\"server_id\":"
         "\"vpn-one\",\"address\":\"" +
         address.substr(0, address.find_first_of(" /")) + "\"}}\n";
}
const std::string kStatusOne = "$ pelmar status\nConnected \u00b7 vpn-one\n[exit 0]\n";

// &, < and > as a notification service gets them.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string transcript(const Row& r) {
  std::string t = kConnectRequest + connectedReply(r.address) + kStatusOne;
  t += "tunnel address: " + r.address + "\n";
  t += "IPv4 routes added: " + r.routes4 + "\n";
  t += "IPv6 routes added: " + r.routes6 + "\n";
  t += r.dns + r.doctor + r.held;
  if (r.dropAndSwitch) {
    t += "killing the OpenVPN client\n"
         "noted: Reconnected to\n" +
         kStatusOne +
         "$ pelmar switch vpn-two\nConnected to VPN Two.\n[exit 0]\n"
         "$ pelmar status\nConnected \u00b7 vpn-two\n[exit 0]\n"
         "$ pelmar disconnect\nDisconnected\n[exit 0]\n";
  }
  t += r.ownLines;
  t += "tunnel.json absent\n"
       "openvpn clients 0\n"
       "> {\"version\":1,\"action\":\"status\"}\n"
       "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"disconnected\",\"can_control\":true}}\n"
       "openvpn clients 0\n"
       "[agent exit 0]\n" +
       r.afterAgent;
  std::vector<std::string> notes;
  const int drops = r.dropsHeld + (r.dropAndSwitch ? 1 : 0);
  for (int i = 0; i < drops; ++i) {
    notes.push_back("VPN connection to " + r.firstName + " lost; reconnecting");
    notes.push_back("Reconnected to " + r.firstName);
  }
  notes.insert(notes.end(), r.lastNotes.begin(), r.lastNotes.end());
  t += "notifications:\n";
  for (const std::string& n : notes)
    t += escaped(n) + "\n";
  t += "agent output:\nPelmar controller ready.\n" + r.journal + "connect vpn-one: connected\n";
  for (const std::string& n : notes)
    t += n + "\n";
  return t;
}

// The script's output without its "TIMING " lines, which go to the log.
std::string withoutTimings(const std::string& out, const std::string& row) {
  std::istringstream in(out);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.starts_with("TIMING ")) {
      std::cout << row << ": " << line.substr(7) << " s\n";
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

const std::string kReconnectedAgain = "connected again\n" + kStatusOne;

// The rows. Every server also runs the sandbox's own settings: topology
// subnet, auth-user-pass-verify against the portal, and auth-gen-token 0
// with a shared secret unless the row says otherwise.
const std::vector<Row> kRows = {
    {.name = "PlainWithPushedDnsAndAMarkupName",
     .options = {"--push-dns-server", "vpn-one", "--resolved"},
     .hold = "none",
     .firstName = "<b>IT</b> <a href='x.example/?a&b'>",
     .routes4 = "",
     .dns = "$ resolvectl query intranet.corp.example\nintranet.corp.example: 10.8.0.1\n"},
    {.name = "ExplicitExitNotify", .options = {"--server-conf", "push \"explicit-exit-notify 10\""}, .hold = "none"},
    {.name = "KeepalivePausedPastPingRestart",
     .options = {"--keepalive"},
     .hold = "keepalive-paused",
     .held = "VPN server paused\nclient restarts on ping-restart\nVPN server resumed\n" + kReconnectedAgain},
    {.name = "TokenWithALifetime",
     .options = {"--server-conf", "reneg-sec 10", "--server-conf", "auth-gen-token 20 120"},
     .hold = "token-expires",
     .held = "noted: Reconnected to\n" + kStatusOne,
     .dropsHeld = 1},
    {.name = "NoToken",
     .options = {"--no-auth-token"},
     .hold = "none",
     .doctor = "doctor: \u2717 The VPN server of vpn-one pushes no session token, so the tunnel ends at its first "
               "renegotiation; ask its operators to add auth-gen-token to the server (see Pelmar's operator guide)\n"},
    {.name = "ShortRenegotiationWithToken",
     .options = {"--server-conf", "reneg-sec 10", "--server-conf", "auth-gen-token 0 120"},
     .hold = "renegotiations",
     .held = "three renegotiations\n" + kStatusOne + "client connections 1\n"},
    {.name = "ShortRenegotiationWithoutToken",
     .options = {"--no-auth-token", "--server-conf", "reneg-sec 5"},
     .hold = "keeps-closing",
     .doctor = "",
     .dropsHeld = 6,
     .lastNotes =
         {"Could not reconnect to VPN One: the VPN server keeps closing the connection; ask its operators to add "
          "auth-gen-token and keepalive to the server (see Pelmar's operator guide)"},
     .dropAndSwitch = false,
     .ownLines = "noted: Could not reconnect\nreconnects 6\n"
                 "$ pelmar disconnect\nDisconnected\n[exit 0]\n"},
    {.name = "RedirectGateway",
     .options = {"--server-conf", "push \"redirect-gateway def1\""},
     .hold = "none",
     .routes4 = "127.0.0.1/32 via 192.0.2.1; 0.0.0.0/1 via 10.8.0.1; 128.0.0.0/1 via 10.8.0.1"},
    {.name = "RedirectGatewayAndBlockIpv6",
     .options = {"--server-conf", "push \"redirect-gateway def1 ipv6\"", "--server-conf", "push \"block-ipv6\""},
     .hold = "none",
     .routes4 = "127.0.0.1/32 via 192.0.2.1; 0.0.0.0/1 via 10.8.0.1; 128.0.0.0/1 via 10.8.0.1",
     .routes6 = "::/3 via ::; 2000::/4 via ::; 3000::/4 via ::; fc00::/7 via ::"},
    {.name = "TopologyNet30",
     .options = {"--server-conf", "topology net30"},
     .hold = "none",
     .address = "10.8.0.6 peer 10.8.0.5/32",
     .routes4 = "10.8.0.1/32 via 10.8.0.5"},
    {.name = "ServerRestarted",
     .options = {"--server-conf", "explicit-exit-notify 1"},
     .hold = "server-restarted",
     .held = "VPN server restarted\n" + kReconnectedAgain},
    {.name = "ServerKillsAGrantedDevice",
     .options = {"--keepalive", "--server-conf", "management @DIR@/management.sock unix"},
     .hold = "kill-device",
     .held = "server: SUCCESS: common name 'device-1' found, 1 client(s) killed\n" + kReconnectedAgain},
    {.name = "ServerKillsARemovedDevice",
     .options = {"--keepalive", "--server-conf", "management @DIR@/management.sock unix", "--server-conf",
                 "auth-gen-token 0 120 external-auth"},
     .hold = "kill-removed-device",
     .held = "portal removes the device: 200\n"
             "server: SUCCESS: common name 'device-1' found, 1 client(s) killed\n"
             "noted: Could not reconnect\n"
             "$ pelmar status\nDisconnected \u00b7 vpn-one\n"
             "The controller could not reconnect to VPN One: the portal refuses connections for this computer's "
             "device for vpn-one (revoked or not approved); contact your administrator\n[exit 0]\n"
             "openvpn clients 0\n"
             "$ pelmar disconnect\nDisconnected\n[exit 0]\n",
     .lastNotes = {"VPN connection to VPN One lost; reconnecting",
                   "Could not reconnect to VPN One: the portal refuses connections for this computer's device for "
                   "vpn-one (revoked or not approved); contact your administrator"},
     .dropAndSwitch = false,
     // One try, refused, and none after it while the controller lived.
     .afterAgent = "grant requests after the kill:\nPOST /api/devices/N/grant 403\n"},
};

class ServerSettings : public testing::SandboxedTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ServerSettings, ConnectDropSwitchDisconnect) {
  const Row& r = GetParam();
  std::vector<std::string> options = {"--server", "vpn-one:" + r.firstName + ":1194", "--server",
                                      "vpn-two:VPN Two:1195"};
  options.insert(options.end(), r.options.begin(), r.options.end());
  const std::string out = testing::runSteps(options, "matrix_steps.sh", {r.hold}, std::chrono::seconds(240));
  EXPECT_EQ(withoutTimings(out, r.name), transcript(r));
}

INSTANTIATE_TEST_SUITE_P(Matrix, ServerSettings, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pelmar
