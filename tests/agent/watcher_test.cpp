// The watch's decisions against a scripted system and the test clock: what it
// brings back, what it leaves alone, the pauses between tries and what the
// desktop is told.
#include "agent/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "agent/desktop_notify.h"
#include "support/fake_clock.h"

namespace pelmar::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const TunnelSighting kUp{TunnelPhase::kConnected, "vpn-one", 5001};
const TunnelSighting kDown{TunnelPhase::kDisconnected, "vpn-one", 5001};
const TunnelSighting kNone{TunnelPhase::kDisconnected, "", 0};

// Every call is written to `events`; looks come from the script (the last one
// repeats), reconnects from `tries` (success when it runs out).
class ScriptedHost final : public WatchSystem {
 public:
  TunnelSighting look() override {
    events.push_back("look");
    TunnelSighting s = looks.front();
    if (looks.size() > 1) looks.pop_front();
    return s;
  }
  Result<ClientSession> session() override {
    if (sessionError) return fail(Error(*sessionError));
    return ClientSession{.ExpiresAt = expiresAt};
  }
  HelperAccess canControl() override { return helper; }
  PortalCheck portal(const ClientSession&, const std::string&) override {
    return PortalCheck{.Name = "Office VPN", .Refusal = refusal};
  }
  Result<void> reconnect(const ClientSession&, const TunnelSighting& dropped) override {
    events.push_back("reconnect " + dropped.ServerID + ":" + std::to_string(dropped.Port));
    if (tries.empty()) {
      looks = {kUp};
      return {};
    }
    auto r = tries.front()();
    tries.pop_front();
    return r;
  }
  Result<void> nudge() override {
    events.push_back("nudge");
    return {};
  }
  void notify(const std::string& line) override { events.push_back("notify " + line); }

  std::deque<TunnelSighting> looks{kNone};
  std::deque<std::function<Result<void>()>> tries;
  std::optional<std::string> sessionError;
  std::optional<Error> refusal;
  HelperAccess helper = HelperAccess::kAllowed;
  WallTime expiresAt = std::chrono::system_clock::now() + std::chrono::hours(8);
  std::vector<std::string> events;
};

Result<void> failing() {
  return fail(Error("VPN disconnected before it became ready"));
}

class Watch : public ::testing::Test {
 protected:
  void seeUpThenDown() {
    sys.looks = {kUp};
    watch.check(WatchTrigger::Tick);
    sys.looks = {kDown};
    sys.events.clear();
  }
  ScriptedHost sys;
  FakeClock clock;
  std::mutex actionMu;
  TunnelWatch watch{sys, clock, actionMu};
};

TEST_F(Watch, BringsBackADroppedTunnelItSawConnected) {
  seeUpThenDown();
  sys.tries = {failing, failing};
  watch.check(WatchTrigger::Tick);
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "notify VPN connection to Office VPN lost; reconnecting",
                                      "reconnect vpn-one:5001", "look", "look", "reconnect vpn-one:5001", "look",
                                      "look", "reconnect vpn-one:5001", "look", "notify Reconnected to Office VPN"));
  EXPECT_THAT(clock.sleeps(), ElementsAre(seconds(1), seconds(2)));
  EXPECT_FALSE(watch.reconnecting());
}

TEST_F(Watch, LeavesAloneWhatItNeverSawConnectedOrWhatWasStopped) {
  // Never seen connected: a record left by a connect that failed.
  sys.looks = {kDown};
  watch.check(WatchTrigger::Tick);
  // Seen connected, then the record went away (disconnect, switch, sign-out).
  sys.looks = {kUp};
  watch.check(WatchTrigger::Tick);
  sys.looks = {kNone};
  watch.check(WatchTrigger::Tick);
  sys.looks = {kDown};
  watch.check(WatchTrigger::Tick);
  // Seen connected, then replaced by another tunnel that is not up.
  sys.looks = {kUp};
  watch.check(WatchTrigger::Tick);
  sys.looks = {TunnelSighting{TunnelPhase::kDisconnected, "vpn-one", 5002}};
  watch.check(WatchTrigger::Tick);
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "look", "look", "look", "look"));
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(Watch, TakesATunnelItsOwnConnectSawAsSeen) {
  watch.sawConnected(kUp);
  sys.looks = {kDown};
  watch.check(WatchTrigger::Tick);
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "notify VPN connection to Office VPN lost; reconnecting",
                                      "reconnect vpn-one:5001", "look", "notify Reconnected to Office VPN"));
}

TEST_F(Watch, StandsBackWhenTheRecordChangesBetweenTries) {
  seeUpThenDown();
  // The try fails; before the next one, a disconnect removes the record.
  sys.tries = {[this]() -> Result<void> {
    sys.looks = {kDown, kNone};
    return failing();
  }};
  watch.check(WatchTrigger::Tick);
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "notify VPN connection to Office VPN lost; reconnecting",
                                      "reconnect vpn-one:5001", "look", "look"));
  EXPECT_THAT(clock.sleeps(), ElementsAre(seconds(1)));
}

TEST_F(Watch, GivesUpWithTheReasonWithoutTrying) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> setup;
    const char* line;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"expired", [](ScriptedHost& h) { h.sessionError = "session expired; run: pelmar login"; },
            "notify Could not reconnect to vpn-one: session expired; run: pelmar login"},
           {"no helper", [](ScriptedHost& h) { h.helper = HelperAccess::kRefused; },
            "notify Could not reconnect to Office VPN: the unattended VPN helper is not available"},
           {"refused", [](ScriptedHost& h) { h.refusal = Error("/api/servers: Unauthorized"); },
            "notify Could not reconnect to Office VPN: /api/servers: Unauthorized"},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    FakeClock fake;
    TunnelWatch w(h, fake, actionMu);
    h.looks = {kUp};
    w.check(WatchTrigger::Tick);
    c.setup(h);
    h.looks = {kDown};
    h.events.clear();
    w.check(WatchTrigger::Tick);
    EXPECT_THAT(h.events, ElementsAre("look", "look", c.line));
    EXPECT_THAT(fake.sleeps(), IsEmpty());
    // Given up: the same dropped record is not tried again.
    h.events.clear();
    w.check(WatchTrigger::Tick);
    EXPECT_THAT(h.events, ElementsAre("look"));
  }
}

// The portal will not grant this device a connection (revoked, or unknown to
// it): the first try that hears so is the last, and the desktop is told the
// step that helps, not the portal's wording.
TEST_F(Watch, StopsAtTheFirstTryThePortalRefusesTheDevice) {
  for (const char* step : {"the portal refuses connections for this computer's device for vpn-one (revoked or not "
                           "approved); contact your administrator",
                           "the portal no longer knows this computer's device for vpn-one; run: pelmar remove-device "
                           "vpn-one, then connect again"}) {
    SCOPED_TRACE(step);
    ScriptedHost h;
    FakeClock fake;
    TunnelWatch w(h, fake, actionMu);
    h.looks = {kUp};
    w.check(WatchTrigger::Tick);
    h.looks = {kDown};
    h.events.clear();
    h.tries = {[step]() -> Result<void> {
      return fail(Error::joined(
          {Error("/api/devices/1/grant: device is revoked"), Error(step).withCode(ErrorCode::kDeviceRefused)}));
    }};
    w.check(WatchTrigger::Tick);
    EXPECT_THAT(h.events, ElementsAre("look", "look", "notify VPN connection to Office VPN lost; reconnecting",
                                      "reconnect vpn-one:5001",
                                      "notify Could not reconnect to Office VPN: " + std::string(step)));
    EXPECT_THAT(fake.sleeps(), IsEmpty());
    EXPECT_FALSE(w.reconnecting());
    // The reconnect state says why, while the record stays.
    auto p = w.progress();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ServerID, "vpn-one");
    EXPECT_EQ(p->Name, "Office VPN");
    EXPECT_EQ(p->Try, 1);
    EXPECT_EQ(p->Stopped, step);
    // Given up: the same dropped record is not tried again.
    h.events.clear();
    w.check(WatchTrigger::Tick);
    EXPECT_THAT(h.events, ElementsAre("look"));
    EXPECT_TRUE(w.progress().has_value());
    // The record gone (a disconnect): nothing more to say.
    h.looks = {kNone};
    w.check(WatchTrigger::Tick);
    EXPECT_FALSE(w.progress().has_value());
  }
}

TEST_F(Watch, TriesForTenMinutesWithGrowingPauses) {
  seeUpThenDown();
  for (int i = 0; i < 100; ++i)
    sys.tries.push_back(failing);
  watch.check(WatchTrigger::Tick);
  // 1+2+5+10+30+60*9 = 588 s; one more minute would pass ten.
  EXPECT_THAT(clock.sleeps(),
              ElementsAre(seconds(1), seconds(2), seconds(5), seconds(10), seconds(30), seconds(60), seconds(60),
                          seconds(60), seconds(60), seconds(60), seconds(60), seconds(60), seconds(60), seconds(60)));
  EXPECT_EQ(sys.events.back(), "notify Could not reconnect to Office VPN: VPN disconnected before it became ready");
  EXPECT_FALSE(watch.reconnecting());
}

TEST_F(Watch, ReportsConnectingWhileItTries) {
  seeUpThenDown();
  std::vector<bool> seen;
  sys.tries = {[&]() -> Result<void> {
    seen.push_back(watch.reconnecting());
    return failing();
  }};
  clock.onSleep([&] { seen.push_back(watch.reconnecting()); });
  watch.check(WatchTrigger::Tick);
  seen.push_back(watch.reconnecting());
  EXPECT_THAT(seen, ElementsAre(true, true, false));
}

// What `pelmar doctor` is told: the try that runs, or the next one and when
// it starts; nothing once the tunnel is back.
TEST_F(Watch, ReportsWhichTryRunsAndWhenTheNextStarts) {
  seeUpThenDown();
  const WallTime start = clock.now();
  std::vector<std::string> seen;
  const auto record = [&](const char* when) {
    auto p = watch.progress();
    if (!p) {
      seen.push_back(std::string(when) + ": none");
      return;
    }
    const auto at = std::chrono::duration_cast<seconds>(p->NextAt - start).count();
    seen.push_back(std::string(when) + ": " + p->ServerID + " " + p->Name + " try " + std::to_string(p->Try) + " at " +
                   std::to_string(at) + " s");
  };
  const auto recordingFailure = [&]() -> Result<void> {
    record("trying");
    return failing();
  };
  sys.tries = {recordingFailure, recordingFailure};
  clock.onSleep([&] { record("paused"); });
  watch.check(WatchTrigger::Tick);
  record("back");
  EXPECT_THAT(seen, ElementsAre("trying: vpn-one Office VPN try 1 at 0 s", "paused: vpn-one Office VPN try 2 at 1 s",
                                "trying: vpn-one Office VPN try 2 at 1 s", "paused: vpn-one Office VPN try 3 at 3 s",
                                "back: none"));
}

TEST_F(Watch, NudgesAnOpenVPNStillTryingHalfAMinuteAfterAWakeUp) {
  sys.looks = {kUp};
  watch.check(WatchTrigger::Tick);
  sys.looks = {TunnelSighting{TunnelPhase::kConnecting, "vpn-one", 5001}};
  sys.events.clear();
  watch.check(WatchTrigger::Wake);
  clock.set(clock.now() + seconds(20));
  watch.check(WatchTrigger::Tick);
  clock.set(clock.now() + seconds(10));
  watch.check(WatchTrigger::Tick);
  watch.check(WatchTrigger::Tick);  // once per wake-up
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "look", "look", "nudge", "look"));
}

TEST_F(Watch, WarnsOnceAnHourBeforeTheSignInExpires) {
  sys.expiresAt = clock.now() + std::chrono::minutes(61);
  sys.looks = {kUp};
  watch.check(WatchTrigger::Tick);
  clock.set(clock.now() + std::chrono::minutes(2));
  watch.check(WatchTrigger::Tick);
  watch.check(WatchTrigger::Tick);
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "notify " + expiryText(sys.expiresAt), "look"));
  EXPECT_THAT(expiryText(sys.expiresAt),
              ::testing::MatchesRegex("Your VPN sign-in expires at [0-2][0-9]:[0-5][0-9]; sign in again to "
                                      "stay connected"));
}

TEST_F(Watch, NeverTakesATunnelToldToStopForADrop) {
  // A stop's signal was accepted (the note) or OpenVPN says EXITING: the
  // next looks, down or gone, bring nothing back.
  for (const TunnelSighting& stopping : {TunnelSighting{TunnelPhase::kDisconnected, "vpn-one", 5001, true},
                                         TunnelSighting{TunnelPhase::kConnected, "vpn-one", 5001, true}}) {
    SCOPED_TRACE(protocolWord(stopping.Phase));
    ScriptedHost h;
    FakeClock fake;
    TunnelWatch w(h, fake, actionMu);
    h.looks = {kUp};
    w.check(WatchTrigger::Tick);
    h.looks = {stopping};
    w.check(WatchTrigger::Tick);
    h.looks = {kDown};
    w.check(WatchTrigger::Wake);
    w.check(WatchTrigger::Tick);
    EXPECT_THAT(h.events, ElementsAre("look", "look", "look", "look"));
    EXPECT_THAT(fake.sleeps(), IsEmpty());
  }
}

TEST_F(Watch, StandsBackWhenAStopIsAcceptedBetweenTries) {
  seeUpThenDown();
  sys.tries = {[this]() -> Result<void> {
    sys.looks = {kDown, TunnelSighting{TunnelPhase::kDisconnected, "vpn-one", 5001, true}};
    return failing();
  }};
  watch.check(WatchTrigger::Tick);
  EXPECT_THAT(sys.events, ElementsAre("look", "look", "notify VPN connection to Office VPN lost; reconnecting",
                                      "reconnect vpn-one:5001", "look", "look"));
}

// Drops of tunnels that did not hold (up less than the held time, from the
// look that first saw them connected to the look that found them gone) are
// bounded; a tunnel that held wipes the count.
TEST_F(Watch, BoundsOnlyTheDropsOfTunnelsThatDidNotHold) {
  // Up for `upFor`, then found gone: brought back at once (the scripted
  // reconnect succeeds and the next look sees it up).
  const auto dropAfter = [this](std::chrono::seconds upFor) {
    clock.set(clock.now() + upFor);
    sys.looks = {kDown};
    watch.check(WatchTrigger::Tick);
  };
  const std::string lost = "notify VPN connection to Office VPN lost; reconnecting";
  const std::string back = "notify Reconnected to Office VPN";
  const std::vector<std::string> broughtBack{"look", "look", lost, "reconnect vpn-one:5001", "look", back};
  const std::vector<std::string> givenUp{
      "look",
      "notify Could not reconnect to Office VPN: the VPN server keeps closing the connection; ask its operators to add "
      "auth-gen-token and keepalive to the server (see Pelmar's operator guide)"};
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> ups;  // how long each tunnel stayed up before its drop
    std::vector<std::string> last;          // what the last drop brings
  };
  const auto quick = seconds(5);
  const auto held = seconds(40);
  for (const Case& c : std::initializer_list<Case>{
           // A healthy tunnel dropped now and then always comes back.
           {"seven held drops", {held, held, held, held, held, held, held}, broughtBack},
           // A server that closes every tunnel at once is given up on at the seventh drop.
           {"seven quick drops", {quick, quick, quick, quick, quick, quick, quick}, givenUp},
           // Just under the held time still counts as a tunnel that did not hold.
           {"seven drops just short of held",
            {seconds(29), seconds(29), seconds(29), seconds(29), seconds(29), seconds(29), seconds(29)},
            givenUp},
           // One tunnel that held in between wipes the count.
           {"held in between",
            {quick, quick, quick, quick, quick, held, quick, quick, quick, quick, quick},
            broughtBack},
       }) {
    SCOPED_TRACE(c.name);
    sys.looks = {kUp};
    watch.sawConnected(kUp);
    watch.check(WatchTrigger::Tick);
    for (size_t i = 0; i + 1 < c.ups.size(); ++i) {
      sys.events.clear();
      dropAfter(c.ups[i]);
      ASSERT_EQ(sys.events, broughtBack) << "drop " << i + 1;
    }
    sys.events.clear();
    dropAfter(c.ups.back());
    EXPECT_EQ(sys.events, c.last);
    // Given up: the same record is not tried again.
    sys.events.clear();
    sys.looks = {kDown};
    watch.check(WatchTrigger::Tick);
    if (c.last == givenUp) {
      EXPECT_THAT(sys.events, ElementsAre("look"));
    }
    // The next case starts an hour on, with a tunnel the user connects.
    clock.set(clock.now() + std::chrono::hours(2));
    sys.looks = {kNone};
    watch.check(WatchTrigger::Tick);
  }
}

// The time OpenVPN spends re-establishing a tunnel on its own before it gives
// up is no time up: seven tunnels up 5 s, each then a minute "connecting",
// are tunnels that did not hold.
TEST_F(Watch, TimeSpentReconnectingOnItsOwnIsNoTimeUp) {
  const TunnelSighting connecting{TunnelPhase::kConnecting, "vpn-one", 5001};
  sys.looks = {kUp};
  watch.check(WatchTrigger::Tick);
  for (int i = 0; i < 7; ++i) {
    clock.set(clock.now() + seconds(5));
    sys.looks = {connecting};
    watch.check(WatchTrigger::Tick);
    clock.set(clock.now() + std::chrono::minutes(1));
    sys.looks = {kDown};
    sys.events.clear();
    watch.check(WatchTrigger::Tick);
  }
  EXPECT_THAT(sys.events, ElementsAre("look",
                                      "notify Could not reconnect to Office VPN: the VPN server keeps closing the "
                                      "connection; ask its operators to add "
                                      "auth-gen-token and keepalive to the server (see Pelmar's operator guide)"));
}

TEST(ReconnectHeldSetting, TakesWholeSecondsFromOneToAnHour) {
  EXPECT_EQ(reconnectHeldSetting(std::nullopt), seconds(30));
  EXPECT_EQ(reconnectHeldSetting("2"), seconds(2));
  EXPECT_EQ(reconnectHeldSetting("3600"), seconds(3600));
  for (const char* bad : {"", "0", "3601", "-1", "2s", " 2", "99999"})
    EXPECT_EQ(reconnectHeldSetting(bad), seconds(30)) << bad;
}

TEST(DesktopText, OutsideTextIsNeverMarkup) {
  EXPECT_EQ(markupEscaped("Could not reconnect to <b>IT</b> <a href=\"https://x.example/?a=1&b=2\">here</a>"),
            "Could not reconnect to &lt;b&gt;IT&lt;/b&gt; &lt;a href=\"https://x.example/?a=1&amp;b=2\"&gt;here&lt;"
            "/a&gt;");
  EXPECT_EQ(markupEscaped("Reconnected to VPN One"), "Reconnected to VPN One");
  EXPECT_EQ(markupEscaped("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace pelmar::testing
