// processAgentRequest and agentCurrentStatus against the development portal
// in-process and a fake OpenVPN management interface.
#include "agent/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent_fixture.h"
#include "portal/session.h"
#include "support/management_server.h"
#include "tunnel/tunnel_status.h"

namespace pelmar::testing {
namespace {

using ::testing::ElementsAre;

// The version comes last and defaults to 1, the version the replies in these tests carry, so only
// a test of a wrong protocol has to name it, as in request("status", "", 2).
AgentRequest request(std::string action, std::string serverID = "", std::int64_t version = 1) {
  return AgentRequest{.Version = version, .Action = std::move(action), .ServerID = std::move(serverID)};
}

// Each TEST_F gets a fresh fixture, so sys and out start anew for every test. Within one test they
// are shared by all calls of handle(), which is why the tests that loop over cases set sys again
// each time round.
class AgentActions : public AgentTest {
 protected:
  AgentResponse handle(const AgentRequest& req) { return processAgentRequest(req, out, sys); }
  // Receives what a connect flow prints, apart from the reply itself. Nothing clears it between
  // two calls of handle() in one test.
  std::ostringstream out;
};

// Needs no fixture: the journal text follows from the request and its response alone. A status or
// a server list that succeeded writes nothing, while any failure in the table and each successful
// connect, switch or disconnect does.
TEST(AgentJournal, OneLinePerErrorAndPerTunnelChange) {
  const auto ok = [](std::string state, std::string server) {
    return AgentResponse{.Version = 1, .OK = true, .Status = AgentStatus{.State = state, .ServerID = server}};
  };
  const auto err = [](std::string text) { return AgentResponse{.Version = 1, .OK = false, .Error = text}; };
  struct Case {
    AgentRequest req;
    AgentResponse resp;
    // nullopt means that nothing is journalled. A newline inside the text separates two journal
    // lines, each of which must carry the request's prefix.
    std::optional<std::string> line;
  };
  // Control characters in an error become U+FFFD and the text around them stays. "down\r\nfake
  // line" shows both rules: the \r is replaced, the \n starts a second line, and "servers: " is
  // put before each half. In "\x1b[2J" the hex escape ends at the bracket, which is no hex digit,
  // so the input is one ESC byte followed by "[2J".
  const Case cases[] = {
      {request("status"), ok("connected", "vpn-one"), std::nullopt},
      {request("servers"), ok("disconnected", ""), std::nullopt},
      {request("connect", "office-1"), ok("connected", "office-1"), "connect office-1: connected"},
      // The account's only server, named by the status that followed.
      {request("connect"), ok("connected", "office-1"), "connect office-1: connected"},
      {request("switch", "lab-2"), ok("connected", "lab-2"), "switch lab-2: connected"},
      {request("disconnect"), ok("disconnected", ""), "disconnected"},
      {request("connect", "office-1"), err("cannot confirm VPN disconnect: timed out"),
       "connect office-1: cannot confirm VPN disconnect: timed out"},
      {request("status"), err("unsupported controller protocol"), "status: unsupported controller protocol"},
      // What the caller sent is named only where it is a known word or a server ID.
      {request("connect", "Office\x1b[2J"), err("invalid server ID"), "connect: invalid server ID"},
      {request("log\nin"), err("unsupported controller action"), "request: unsupported controller action"},
      // Each line of an error (a refusal and its reason) is a journal line with
      // the request's prefix: text from the portal cannot forge a line of its own.
      {request("servers"), err("/api/servers: down\r\nfake line"),
       "servers: /api/servers: down\uFFFD\nservers: fake line"},
      {request("connect", "vpn-one"), err("needs a terminal\nno rule\x1b[2J"),
       "connect vpn-one: needs a terminal\nconnect vpn-one: no rule\uFFFD[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.Action + " " + c.req.ServerID);
    // Compares optionals, so a case that expects nullopt fails on a line with empty text too.
    EXPECT_EQ(agentJournalLine(c.req, c.resp), c.line);
  }
}

TEST_F(AgentActions, RefusalsOfTheMessageTable) {
  struct Case {
    AgentRequest req;
    // What the request finds: a saved session, an interactive terminal, and the means to act
    // without one. Having either of the last two is enough to get past the terminal refusal, as
    // the rows for "switch" with no server show.
    bool session, terminal, unattended;
    const char* error;
  };
  // The rows fix the order of the checks, since a request with several faults gets only the first
  // error. The version comes before everything: "bogus" with server "x" and version 2 is refused
  // for its protocol. For a switch that names no server, the missing session is told first, then
  // the missing terminal, and only then the missing choice. "servers" needs a session too, though
  // no terminal.
  const Case cases[] = {
      {request("status", "", 2), true, true, true, "unsupported controller protocol"},
      {request("status", "", 0), true, true, true, "unsupported controller protocol"},
      {request("bogus", "x", 2), true, true, true, "unsupported controller protocol"},
      // The server ID is checked before the action word.
      {request("status", "x"), true, true, true, "invalid server ID"},
      {request("bogus", "Vpn-One"), true, true, true, "invalid server ID"},
      {request("connect", "vpn one"), true, true, true, "invalid server ID"},
      {request("connect", "vpn-" + std::string(29, 'a')), true, true, true, "invalid server ID"},
      {request("status", "vpn-one"), true, true, true, "status does not take a server"},
      {request("servers", "vpn-one"), true, true, true, "servers does not take a server"},
      {request("disconnect", "vpn-one"), true, true, true, "disconnect does not take a server"},
      {request("connect", "vpn-one"), true, false, false,
       "VPN control needs an interactive terminal until the native privilege helper is installed"},
      {request("switch", ""), true, false, false,
       "VPN control needs an interactive terminal until the native privilege helper is installed"},
      {request("switch", ""), true, true, false, "choose a server to switch to"},
      {request("switch", ""), true, false, true, "choose a server to switch to"},
      // Without a usable session, the session's error comes first.
      {request("switch", ""), false, true, false, "sign in first with: pelmar login"},
      {request("connect", ""), false, true, false, "sign in first with: pelmar login"},
      {request("servers"), false, false, false, "sign in first with: pelmar login"},
      {request("STATUS"), true, true, true, "unsupported controller action"},
      {request(""), true, true, true, "unsupported controller action"},
      {request("login"), true, true, true, "unsupported controller action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(encodeJson(c.req));
    // A config directory for each case, so that a session saved for one row cannot satisfy a later
    // row that must have none. The environment has to be replaced before saveSession() runs, or
    // the session would land in the previous directory.
    TempDir fresh;
    sys.envHere = testEnv(systemClock(), EnvSettings{.xdgConfigHome = fresh.path(), .portal = portal->origin()});
    if (c.session) saveSession();
    sys.terminal = c.terminal;
    sys.unattended = c.unattended;
    const AgentResponse r = handle(c.req);
    // The whole reply is compared, which also proves that a refusal carries no status. The
    // messages go into the JSON as they are, so a new row whose text has quotes or backslashes
    // would need escaping here.
    EXPECT_EQ(encodeJson(r), R"({"version":1,"ok":false,"error":")" + std::string(c.error) + "\"}");
  }
  // One check after the loop is enough, because sys.connects is not cleared between the cases: no
  // refused request may have reached the connect flow.
  EXPECT_TRUE(sys.connects.empty());
}

TEST_F(AgentActions, StatusAndItsControlRule) {
  // The three fakes live outside the loop because the table keeps pointers to them. This one
  // reports CONNECTED by default. EXITING below maps to kDisconnected and RECONNECTING to
  // kConnecting, while the saved record still supplies the server ID in both.
  ManagementServer connected;
  ManagementOptions exiting;
  exiting.stateWords = {"EXITING"};
  ManagementServer exited(exiting);
  ManagementOptions restarting;
  restarting.stateWords = {"RECONNECTING"};
  ManagementServer reconnecting(restarting);
  struct Case {
    const char* name;
    ManagementServer* tunnel;  // nullptr: no saved tunnel
    bool session, terminal, unattended;
    const char* status;
    // How far one status raises sys.probes. It is 1 in the rows with a session, no terminal and no
    // connected tunnel, and 0 in the others, where the answer about control is settled without
    // asking.
    int probes;
    // Matters only for a recorded tunnel that has ended: its "disconnected" is then told as
    // "connecting" with "reconnecting":true. With no record, or with a connected tunnel, the flag
    // changes nothing. The row for OpenVPN reconnecting on its own gets the same reply without it.
    bool reconnecting = false;  // the controller's watch is bringing the tunnel back
  };
  const Case cases[] = {
      {"connected without a session", &connected, false, false, false,
       R"({"state":"connected","can_control":true,"server_id":"vpn-one","address":"10.8.0.2"})", 0},
      {"no tunnel, no session, terminal", nullptr, false, true, true, R"({"state":"disconnected","can_control":false})",
       0},
      {"no tunnel, terminal", nullptr, true, true, false, R"({"state":"disconnected","can_control":true})", 0},
      {"exited, helper available", &exited, true, false, true,
       R"({"state":"disconnected","can_control":true,"server_id":"vpn-one"})", 1},
      {"no tunnel, neither", nullptr, true, false, false, R"({"state":"disconnected","can_control":false})", 1},
      {"exited while the watch brings it back", &exited, true, false, true,
       R"({"state":"connecting","can_control":true,"server_id":"vpn-one","reconnecting":true})", 1, true},
      {"OpenVPN reconnecting on its own", &reconnecting, true, false, true,
       R"({"state":"connecting","can_control":true,"server_id":"vpn-one","reconnecting":true})", 1},
      {"no tunnel while the watch was bringing one back", nullptr, true, false, true,
       R"({"state":"disconnected","can_control":true})", 1, true},
      {"connected while the watch is done", &connected, true, false, false,
       R"({"state":"connected","can_control":true,"server_id":"vpn-one","address":"10.8.0.2"})", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    sys.envHere = testEnv(systemClock(), EnvSettings{.xdgConfigHome = fresh.path(), .portal = portal->origin()});
    if (c.session) saveSession();
    // Must follow the change of environment, since the record belongs in this case's directory. A
    // row without a tunnel has no record at all, so its status names no server.
    if (c.tunnel) saveTunnel("vpn-one", c.tunnel->port(), c.tunnel->password());
    sys.terminal = c.terminal;
    sys.unattended = c.unattended;
    sys.reconnectingNow = c.reconnecting;
    sys.probes = 0;
    EXPECT_EQ(encodeJson(agentCurrentStatus(sys)), c.status);
    EXPECT_EQ(encodeJson(handle(request("status"))),
              std::string(R"({"version":1,"ok":true,"status":)") + c.status + "}");
    // The status was worked out twice above, once directly and once through a request, hence the
    // factor two. A result kept from the first call would show up here as a count that is too low.
    EXPECT_EQ(sys.probes, 2 * c.probes);
  }
}

// A tunnel an interrupted connect had left, once a status has stopped it, is
// told in every status (once per server) until the person's next connect,
// switch or disconnect.
TEST_F(AgentActions, StoppedLostTunnelsAreToldUntilThePersonActs) {
  saveSession();
  sys.terminal = true;
  sys.rememberLostStops({"vpn-one"});
  // Names a server already remembered. It must appear once in the reply, in the place it first
  // took.
  sys.rememberLostStops({"vpn-two", "vpn-one"});
  const std::string told = R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true,)"
                           R"("stopped_lost":["vpn-one","vpn-two"]}})";
  EXPECT_EQ(encodeJson(handle(request("status"))), told);
  EXPECT_EQ(encodeJson(handle(request("status"))), told);
  // The person's own action clears the list before its reply is built, so even this first answer
  // no longer has "stopped_lost". With no tunnel recorded, the disconnect itself has nothing to
  // stop and succeeds.
  EXPECT_EQ(encodeJson(handle(request("disconnect"))),
            R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true}})");
  EXPECT_EQ(encodeJson(handle(request("status"))),
            R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":true}})");
}

TEST_F(AgentActions, UnavailableStatusKeepsTheRecordedServer) {
  ManagementOptions o;
  // The port answers, so this is no refused connect that would count as a tunnel gone. Nor does
  // the line hold a state word: it has one comma, and openVPNStateWord needs two. The status is
  // therefore "unavailable", but the request itself still succeeds and keeps the record's server.
  o.reply = "ERROR: unknown command, enter 'help' for more options\r\n";
  ManagementServer broken(o);
  saveSession();
  saveTunnel("vpn-two", broken.port(), broken.password());
  sys.terminal = true;
  EXPECT_EQ(encodeJson(handle(request("status"))),
            R"({"version":1,"ok":true,"status":{"state":"unavailable","can_control":true,"server_id":"vpn-two"}})");
}

TEST_F(AgentActions, ServersInThePortalsOrder) {
  saveSession();
  portal->setServers(
      {{"zeta", "Zeta <last>", "z.example", 1194, "z.example"}, {"alpha", "Alpha", "a.example", 1194, "a.example"}});
  EXPECT_EQ(encodeJson(handle(request("servers"))),
            R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false},"servers":[)"
            R"({"id":"zeta","name":"Zeta \u003clast\u003e"},{"id":"alpha","name":"Alpha"}]})");

  // An empty list drops the "servers" key from the reply instead of sending an empty array.
  portal->setServers({});
  EXPECT_EQ(encodeJson(handle(request("servers"))),
            R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})");

  // The error names the path and the HTTP status text. Nothing of the HTML body may reach the
  // caller.
  portal->script("GET", "/api/servers", {503, {}, "<html>down</html>", "text/html"});
  EXPECT_EQ(encodeJson(handle(request("servers"))),
            R"({"version":1,"ok":false,"error":"/api/servers: Service Unavailable"})");
}

TEST_F(AgentActions, SessionErrorsPassUnchanged) {
  auto cookie = portal->createSession("alice");
  ASSERT_TRUE(cookie);
  // The cookie is one the portal has just issued, and only the saved time, one minute in the past,
  // makes the session unusable. The qualified name is needed because the test helper
  // saveSession(), which takes no arguments, hides this function.
  ASSERT_TRUE(pelmar::saveSession(
      env(), {portal->origin(), "alice", Secret(*cookie), std::chrono::system_clock::now() - std::chrono::minutes(1)}));
  sys.terminal = true;
  for (const char* action : {"servers", "connect"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(encodeJson(handle(request(action))),
              R"({"version":1,"ok":false,"error":"session expired; run: pelmar login"})");
  }
}

TEST_F(AgentActions, DisconnectStopsTheRecordedTunnel) {
  sys.terminal = true;
  // Nothing recorded: nothing to stop.
  EXPECT_EQ(encodeJson(handle(request("disconnect"))),
            R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})");

  ManagementServer tunnel;
  saveTunnel("vpn-one", tunnel.port(), tunnel.password());
  EXPECT_EQ(encodeJson(handle(request("disconnect"))),
            R"({"version":1,"ok":true,"status":{"state":"disconnected","can_control":false}})");
  // Exactly one command: the port closed within the first probes, so disconnectTunnel never had to
  // ask for "log all", and the status that followed found no record and sent no "state".
  EXPECT_THAT(tunnel.commands(), ElementsAre("signal SIGTERM"));

  ManagementOptions o;
  o.reply = "ERROR: unknown command\r\n";
  // A listener that answers but fails the exchange does not prove that the tunnel is gone, so the
  // stop is reported as unconfirmed, with the cause after the colon.
  ManagementServer broken(o);
  saveTunnel("vpn-two", broken.port(), broken.password());
  EXPECT_EQ(encodeJson(handle(request("disconnect"))),
            R"({"version":1,"ok":false,"error":"cannot confirm VPN disconnect: VPN control authentication failed"})");
}

TEST_F(AgentActions, ConnectRunsTheFlowAndReportsTheStatusAfterIt) {
  saveSession();
  ManagementServer started;
  sys.unattended = true;
  // Takes the place of the real connect flow. It saves a record that points at the running fake,
  // because the reply's status is read from that record after the flow returns.
  sys.onConnect = [&](std::string_view requested, std::ostream& sink) -> Result<void> {
    if (requested == "vpn-two") return fail("choose a server: pelmar connect SERVER_ID");
    saveTunnel(requested.empty() ? "vpn-one" : std::string(requested), started.port(), started.password());
    sink << "Connected to VPN One.\n";
    return {};
  };
  // The request named no server, so the "vpn-one" in the reply can only come from the saved
  // record.
  EXPECT_EQ(
      encodeJson(handle(request("connect"))),
      R"({"version":1,"ok":true,"status":{"state":"connected","can_control":true,"server_id":"vpn-one","address":"10.8.0.2"}})");
  EXPECT_EQ(out.str(), "Connected to VPN One.\n");

  EXPECT_EQ(encodeJson(handle(request("connect", "vpn-two"))),
            R"({"version":1,"ok":false,"error":"choose a server: pelmar connect SERVER_ID"})");
  // A flow that failed is counted as well. ASSERT rather than EXPECT, since the lines below index
  // the entries.
  ASSERT_EQ(sys.connects.size(), 2u);
  EXPECT_EQ(sys.connects[0].username, "alice");
  EXPECT_EQ(sys.connects[0].requested, "");
  EXPECT_EQ(sys.connects[1].requested, "vpn-two");
}

TEST_F(AgentActions, SwitchStopsFirstAndLeavesNoTunnelWhenTheConnectFails) {
  saveSession();
  sys.terminal = true;
  ManagementServer old;
  saveTunnel("vpn-one", old.port(), old.password());
  sys.onConnect = [&](std::string_view, std::ostream&) -> Result<void> {
    // The old tunnel is already stopped and forgotten when the flow runs.
    EXPECT_THAT(old.commands(), ElementsAre("signal SIGTERM"));
    // disconnectTunnel removes the record once the port refuses connections, so a status taken
    // inside the flow already sees no tunnel.
    EXPECT_EQ(currentTunnel(env()).Phase, TunnelPhase::kDisconnected);
    return fail("device profile for vpn-two does not match the portal's trust catalog");
  };
  EXPECT_EQ(
      encodeJson(handle(request("switch", "vpn-two"))),
      R"({"version":1,"ok":false,"error":"device profile for vpn-two does not match the portal's trust catalog"})");
  // Also proves that the callback ran. Without this count the expectations inside it could be
  // skipped unnoticed.
  ASSERT_EQ(sys.connects.size(), 1u);
  EXPECT_EQ(sys.connects[0].requested, "vpn-two");

  // A stop that fails ends the switch before the connect flow.
  ManagementOptions o;
  o.reply = "ERROR: unknown command\r\n";
  ManagementServer broken(o);
  saveTunnel("vpn-one", broken.port(), broken.password());
  EXPECT_EQ(encodeJson(handle(request("switch", "vpn-two"))),
            R"({"version":1,"ok":false,"error":"cannot confirm VPN disconnect: VPN control authentication failed"})");
  // Still the one call from the first switch. Starting a flow after an unconfirmed stop could
  // leave two tunnels running.
  EXPECT_EQ(sys.connects.size(), 1u);
}

// The fixed terminal refusal says nothing a terminal would fix; the reason
// follows it on its own line when the system knows one.
TEST_F(AgentActions, TheTerminalRefusalIsFollowedByItsReason) {
  saveSession();
  sys.unavailableReason =
      "OpenVPN is not installed at /usr/sbin/openvpn; ask your administrator to install the "
      "package openvpn";
  // The test sets neither a terminal nor unattended control, which leads to the refusal. Compared
  // as plain text, so the newline is a real one. In the journal, agentJournalLine would make two
  // prefixed lines of it.
  EXPECT_EQ(handle(request("connect", "vpn-one")).Error,
            "VPN control needs an interactive terminal until the native privilege helper is installed\n" +
                sys.unavailableReason);
  EXPECT_TRUE(sys.connects.empty());
}

TEST_F(AgentActions, ReconnectStateReportsTheReconnectInProgress) {
  // With no reconnect in progress the reply succeeds and simply leaves the "reconnect" key out.
  // Neither a session nor a saved tunnel is set up for this request.
  EXPECT_EQ(encodeJson(handle(request("reconnect-state"))), R"({"version":1,"ok":true})");
  sys.progress = AgentReconnect{.ServerID = "vpn-one", .Name = "VPN One", .Try = 2, .NextIn = 5};
  EXPECT_EQ(encodeJson(handle(request("reconnect-state"))),
            R"({"version":1,"ok":true,"reconnect":{"server_id":"vpn-one","name":"VPN One","try":2,"next_in":5}})");
}

TEST_F(AgentActions, AgentErrorCarriesOnlyTheText) {
  EXPECT_EQ(encodeJson(agentError(Error::wrap("cannot confirm VPN disconnect", Error("refused")))),
            R"({"version":1,"ok":false,"error":"cannot confirm VPN disconnect: refused"})");
}

TEST_F(AgentActions, SocketPathIsInTheConfigDirectory) {
  auto path = agentSocketPath(env());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home / "pelmar/agent.sock");
  // A relative directory is refused, not resolved against the working directory, which could
  // differ between the processes that have to meet at this socket.
  auto bad = agentSocketPath(testEnv(systemClock(), "relative/dir"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path in $XDG_CONFIG_HOME is relative");
}

}  // namespace
}  // namespace pelmar::testing
