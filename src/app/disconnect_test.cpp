// The teardown for every reason, the disconnect event and the two shutdowns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/messages.h"
#include "app/test_support.h"
#include "base/json.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::CaseName;
using testing::EventsOf;
using testing::Body;
using testing::Eventually;
using testing::RequestsTo;
using testing::UsageJSON;

constexpr const char* kUsagePath = "/v1/usage/report";
constexpr const char* kEventPath = "/api/vpn/event";

class DisconnectTest : public testing::SessionTest {
 protected:
  // Wraps the base method only to make Quiet() the default options.
  App& Connected(Options options = Quiet()) { return SessionTest::Connected(std::move(options)); }

  // Holds every usage report until `gate` opens or the reporter gives up on it.
  void HoldReports(const std::shared_ptr<api::testing::Gate>& gate) {
    // Waiting on req.ctx lets the reporter's flush limit end the request. With the gate alone, a
    // test that never opens it would hang in the teardown.
    backend_.Handle("POST", kUsagePath, [gate](const net::Request& req, net::Response& res) {
      gate->Wait(req.ctx);
      res.SetBody(UsageJSON(0, 0), "application/json");
    });
  }
};

// message and code are used twice: they are passed into the teardown and then expected unchanged
// in the published state.
struct ReasonCase {
  const char* name;
  const char* reason;
  std::string_view message;
  std::string_view code;
  bool sessionGone;  // the backend rejects the session while the last report is out
  const char* finalStatus;
  // False only for region_switch and tunnel_lost, the two reasons for which disconnectWith skips
  // the generation block.
  bool bumpsGeneration;
  // False only for tunnel_lost. A region switch keeps the generation but still stops the loop, so
  // the two flags are independent.
  bool stopsReconnection;
  bool shortFlush;  // the last report gets lostReportFlushTimeout instead of reportFlushTimeout
};

class DisconnectReasonTest : public DisconnectTest, public ::testing::WithParamInterface<ReasonCase> {};

// A connected session with a reconnection loop beside it, so that one teardown shows every
// variation: what is published, whether stale work is invalidated, whether the loop goes, and how
// long the last usage report may take (the backend never answers it). The loop began before the
// connection came up and waits out its long first pause.
TEST_P(DisconnectReasonTest, TheReasonDecidesTheTeardown) {
  const ReasonCase& c = GetParam();
  // engine_->Running() also counts the quarantine, so traffic blocking is turned off to let one
  // check for a stopped engine serve every reason.
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.BlockOnDrop = false; }));
  Options options = Quiet();
  // The two limits are far apart so that the elapsed time alone tells which was used: from 200 ms
  // to below 1500 ms for the short one, 1500 ms or more for the normal one.
  options.reportFlushTimeout = 1500ms;
  options.lostReportFlushTimeout = 200ms;
  engine_->SetTraffic({300, 700});
  App& app = Build(std::move(options));
  AppTestPeer::StartReconnect(app);
  // Seeing the published code confirms that the loop is in place before Connect brings up the
  // session beside it.
  ASSERT_TRUE(Eventually([&] { return app.State().ErrorCode == code::kReconnecting; }));
  ASSERT_FALSE(app.Connect(base::Context::Background()));

  auto gate = std::make_shared<api::testing::Gate>();
  auto arrived = std::make_shared<std::atomic<int>>(0);
  // Tokens are cleared before the wait, so in the sessionGone case Authenticated() is already
  // false when publishFinalStatus asks, and the result is signed_out instead of idle. The gate is
  // never opened in this test, so the flush limit has to end the request.
  backend_.Handle("POST", kUsagePath,
                  [gate, arrived, client = client_, gone = c.sessionGone](const net::Request& req, net::Response&) {
                    ++*arrived;
                    if (gone) client->ClearTokens();
                    gate->Wait(req.ctx);
                  });
  // Read right before the teardown, so the later comparison measures only what the teardown does
  // to the generation.
  const int64_t generation = AppTestPeer::ConnectGeneration(app);

  base::Duration took{};
  // The teardown blocks until its last report is given up, so it runs on its own thread while this
  // one reads the status in the middle of it.
  std::thread teardown([&] {
    const auto started = std::chrono::steady_clock::now();
    // Disconnect passes an empty message and code, so cases that have either must go through the
    // test peer to reach disconnectWith.
    if (c.message.empty() && c.code.empty()) {
      app.Disconnect(base::Context::Background(), c.reason);
    } else {
      AppTestPeer::DisconnectWith(app, c.reason, std::string(c.message), std::string(c.code));
    }
    took = std::chrono::steady_clock::now() - started;
  });
  const bool reported = Eventually([&] { return arrived->load() >= 1; });
  // kDisconnecting is set before the watchers are stopped, so once the report has arrived the
  // status must already show it.
  const Status during = AppTestPeer::InternalStatus(app);
  // The join comes before any ASSERT, because leaving the test with a joinable std::thread would
  // terminate the process. It also makes the write to took visible here.
  teardown.join();

  ASSERT_TRUE(reported) << "the teardown sends a last report";
  EXPECT_EQ(StatusName(during), "disconnecting");
  if (c.shortFlush) {
    // The lower bound shows that the report was really waited for up to its limit and not skipped.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1500ms) << "a lost tunnel's report must not hold up the reconnection";
  } else {
    EXPECT_GE(took, 1500ms);
  }
  EXPECT_EQ(StatusName(AppTestPeer::InternalStatus(app)), c.finalStatus);
  const State state = app.State();
  EXPECT_EQ(state.Message, c.message);
  EXPECT_EQ(state.ErrorCode, c.code);
  // disconnectWith copies the level for the event and then clears level_, so the published state
  // shows 0.
  EXPECT_EQ(state.Level, 0);
  EXPECT_FALSE(engine_->Running());
  // takeSessionWatchers moves the monitor, the reporter and the health stop out of the App, so
  // none stays behind after the teardown.
  EXPECT_FALSE(AppTestPeer::HasWatchers(app));
  if (c.bumpsGeneration) {
    EXPECT_GT(AppTestPeer::ConnectGeneration(app), generation);
  } else {
    EXPECT_EQ(AppTestPeer::ConnectGeneration(app), generation);
  }
  EXPECT_EQ(AppTestPeer::Reconnecting(app), !c.stopsReconnection);
}

INSTANTIATE_TEST_SUITE_P(
    DisconnectReasons, DisconnectReasonTest,
    ::testing::Values(
        ReasonCase{"User", "user", "", "", false, "idle", true, true, false},
        ReasonCase{"Tray", "tray", "", "", false, "idle", true, true, false},
        ReasonCase{"SignOut", "sign_out", "", "", false, "idle", true, true, false},
        ReasonCase{"Shutdown", "shutdown", "", "", false, "idle", true, true, false},
        ReasonCase{"ModeSwitch", "mode_switch", "", "", false, "idle", true, true, false},
        ReasonCase{"RegionSwitch", "region_switch", "", code::kRegionSwitch, false, "idle", false, true, false},
        ReasonCase{"TunnelLost", "tunnel_lost", msg::kConnectionLost, code::kTunnelLost, false, "idle", false, false,
                   true},
        ReasonCase{"SessionLost", "session_lost", msg::kSessionInvalid, code::kUnauthorized, true, "signed_out", true,
                   true, false},
        ReasonCase{"QuotaExhausted", "quota_exhausted", msg::kFreeQuotaExhausted, code::kFreeQuotaExhausted, false,
                   "idle", true, true, false},
        ReasonCase{"LeaseExpired", "lease_expired", msg::kFreeSessionOver, code::kFreeQuotaExhausted, false, "idle",
                   true, true, false}),
    CaseName());

// What the status line showed when a disconnect found nothing running: no attempt, no loop, no
// engine and no watchers.
struct LeftCase {
  // The first five fields are put into the App as they are, and they are also the expected state
  // when nothing is published.
  const char* name;
  Status status;
  std::string message;
  std::string details;
  std::string code;
  bool published;  // the disconnect publishes its final state
};

class DisconnectLeftTest : public DisconnectTest, public ::testing::WithParamInterface<LeftCase> {};

// With no session, no attempt, no loop and an empty message, statusUnsettled() alone decides. It
// is false for kIdle, so the old failure stays readable, and true for kConnecting, which would
// otherwise stay on screen with nothing behind it.
TEST_P(DisconnectLeftTest, NothingRunningPublishesOnlyOverAnUnsettledStatus) {
  const LeftCase& c = GetParam();
  App& app = Build(Quiet());
  // Setting the status directly creates the text without the attempt or loop that would normally
  // stand behind it.
  AppTestPeer::SetStatusDetailed(app, c.status, c.message, c.details, c.code);
  // Subscribing after the status is set keeps that change out of the signal, so TryTake answers
  // for the disconnect alone.
  Subscription sub = app.Subscribe();

  app.Disconnect(base::Context::Background(), "user");
  AppTestPeer::Settle(app);

  EXPECT_EQ(sub.signal->TryTake(), c.published);
  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  // Publishing clears all three texts: Disconnect passes an empty message and code, and
  // publishFinalStatus always sets empty details.
  EXPECT_EQ(state.Message, c.published ? "" : c.message);
  EXPECT_EQ(state.Details, c.published ? "" : c.details);
  EXPECT_EQ(state.ErrorCode, c.published ? "" : c.code);
  // stopEngine is called only when a session or quarantine ran, so even a published case leaves
  // the engine untouched.
  EXPECT_EQ(engine_->Stops(), 0);
  EXPECT_TRUE(EventsOf(backend_, "disconnect").empty()) << "nothing was reported";
  // Only the unpublished case can expect silence, since publishFinalStatus also starts a refresh
  // that asks the backend.
  if (!c.published) {
    EXPECT_TRUE(backend_.Requests().empty());
  }
  sub.cancel();
}

INSTANTIATE_TEST_SUITE_P(
    DisconnectNothingRunning, DisconnectLeftTest,
    ::testing::Values(
        LeftCase{"IdleKeepsItsFailure", Status::kIdle, "Прежняя ошибка", "подробности", "region_not_allowed", false},
        // A loop that a network change had just stopped, before its fresh loop started.
        LeftCase{"LoopJustStopped", Status::kConnecting, std::string(msg::kConnectionLost), "", "reconnecting", true},
        // A region switch between its announcement and its attempt.
        LeftCase{"SwitchAnnounced", Status::kConnecting, "", "", "region_switch", true}),
    CaseName());

// How the person enters bypass mode while a region switch is under way.
struct BypassEntryCase {
  const char* name;
  bool blockOnDrop;  // the switch holds traffic between its two sessions
  bool startEngine;  // StartZapret, else SetMode("zapret")
};

class DisconnectBypassEntryTest : public DisconnectTest, public ::testing::WithParamInterface<BypassEntryCase> {};

// The switch has passed its generation check and announced its new connection when the mode
// switch's teardown runs: the switch ends there, and no tunnel is connected in bypass mode or
// beside the bypass engine.
TEST_P(DisconnectBypassEntryTest, EnteringBypassModeEndsARegionSwitchInProgress) {
  const BypassEntryCase& c = GetParam();
  ASSERT_FALSE(store_->Update([&](store::State& saved) { saved.BlockOnDrop = c.blockOnDrop; }));
  auto zapret = std::make_shared<testing::FakeBypass>();
  Options options = Quiet();
  options.zapret = zapret;
  App& app = Connected(std::move(options));
  // Connected has already started the engine, so the check at the end compares with this count and
  // not with zero.
  const size_t starts = engine_->Starts().size();
  // The switch's new session never starts; should it, it fails and leaves nothing running behind.
  engine_->OnStart([](const StartOptions&) {
    ADD_FAILURE() << "a tunnel start after bypass mode was entered";
    return base::Error::New("vpn: ядро не запустилось");
  });

  // Declared before the gate because the gate's callback assigns it, so it has to outlive the
  // gate.
  std::thread entering;
  // The callback holds the switch exactly between its announcement and its attempt. Bypass mode is
  // entered from another thread, because the callback has to stay and wait until that teardown
  // moves the status off kConnecting.
  testing::StatusGate announced(
      app, [](const State& s) { return s.Status == Status::kConnecting && s.ErrorCode == code::kRegionSwitch; },
      [&] {
        entering = std::thread([&] {
          // Both entries must end the switch. With traffic held, the running quarantine counts as
          // a session and the status goes through kDisconnecting; with nothing held, the unsettled
          // kConnecting status is what makes the teardown publish.
          const base::Error err = c.startEngine ? app.StartZapret(base::Context::Background())
                                                : app.SetMode(base::Context::Background(), "zapret");
          EXPECT_FALSE(err) << err.text();
        });
        // The switch waits here until the mode switch's teardown publishes.
        EXPECT_TRUE(Eventually([&] { return AppTestPeer::InternalStatus(app) != Status::kConnecting; }));
      });
  ASSERT_FALSE(app.SetRegion("nl-ams"));
  // The thread is assigned inside the callback, so the gate must have been passed before entering
  // can be joined.
  ASSERT_TRUE(Eventually([&] { return announced.Passed(); }));
  entering.join();
  AppTestPeer::Settle(app);

  EXPECT_EQ(engine_->Starts().size(), starts) << "the switch connected nothing";
  EXPECT_FALSE(engine_->Running());
  // StartZapret leaves the bypass engine running, while SetMode only changes the mode and starts
  // nothing.
  EXPECT_EQ(zapret->Running(), c.startEngine);
  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  // All three flags must be down, or traffic could still be held, or be due to be held, after the
  // switch was abandoned.
  const auto flags = AppTestPeer::QuarantineFlags(app);
  EXPECT_FALSE(flags.wanted || flags.open || flags.released);
}

INSTANTIATE_TEST_SUITE_P(DisconnectBypassEntries, DisconnectBypassEntryTest,
                         ::testing::Values(BypassEntryCase{"ModeSwitchOverHeldTraffic", true, false},
                                           BypassEntryCase{"ModeSwitchWithNothingHeld", false, false},
                                           BypassEntryCase{"EngineStartOverHeldTraffic", true, true}),
                         CaseName());

struct EventCase {
  const char* name;
  // Selects between the two ways disconnectWith can find something to tear down: a real session
  // with its watchers, or a running engine alone.
  bool connected;            // else the quarantine runs, with the last session's figures below
  quota::Counters session;   // bytes of the quarantine case
  const char* reason;
  std::string_view code;
  const char* event;         // the expected event, "" for none
};

class DisconnectEventTest : public DisconnectTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DisconnectEventTest, TheEventDescribesTheSession) {
  const EventCase& c = GetParam();
  // A pointer, because each branch obtains its App differently.
  App* app = nullptr;
  if (c.connected) {
    engine_->SetTraffic({1234, 5678});
    app = &Connected();
  } else {
    app = &Build(Quiet());
    // The engine runs without Connect, so there is no reporter or monitor, and Running() alone
    // takes the teardown into the session branch. The 0s uptime is the session_duration_sec of 0
    // in the expected event.
    engine_->SetRunning(true, 0s, true);
    // With level 0 the bytes decide: {10, 20} is reported, while {0, 0} makes reportDisconnect
    // return early.
    AppTestPeer::SetSession(*app, 0, c.session);
  }

  AppTestPeer::DisconnectWith(*app, c.reason, "", std::string(c.code));
  // The event is sent by a spawned task after DisconnectWith has returned, so it has to be settled
  // before the events are read.
  AppTestPeer::Settle(*app);

  const auto events = EventsOf(backend_, "disconnect");
  if (std::string_view(c.event).empty()) {
    EXPECT_TRUE(events.empty()) << "a session without level and bytes is not reported";
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  // Both sides are compared as parsed values, so the line breaks and indentation in the expected
  // texts do not matter.
  base::Result<base::json::Value> expected = base::json::Parse(c.event);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(events[0], *expected);
}

// The rows cover the field rules: a code becomes error_message except for region_switch, a reason
// of two spaces is sent as "user", and the quarantine events have no region because none was set.
INSTANTIATE_TEST_SUITE_P(
    DisconnectEventFields, DisconnectEventTest,
    ::testing::Values(
        EventCase{"TunnelLost", true, {}, "tunnel_lost", code::kTunnelLost,
                  R"({"event_type":"disconnect","level":1,"region":"de-fra","disconnect_reason":"tunnel_lost",
                      "session_duration_sec":1,"bytes_uploaded":1234,"bytes_downloaded":5678,
                      "error_message":"tunnel_lost"})"},
        EventCase{"RegionSwitch", true, {}, "region_switch", code::kRegionSwitch,
                  R"({"event_type":"disconnect","level":1,"region":"de-fra","disconnect_reason":"region_switch",
                      "session_duration_sec":1,"bytes_uploaded":1234,"bytes_downloaded":5678})"},
        EventCase{"UserWithoutCode", true, {}, "user", "",
                  R"({"event_type":"disconnect","level":1,"region":"de-fra","disconnect_reason":"user",
                      "session_duration_sec":1,"bytes_uploaded":1234,"bytes_downloaded":5678})"},
        EventCase{"BlankReason", true, {}, "  ", "",
                  R"({"event_type":"disconnect","level":1,"region":"de-fra","disconnect_reason":"user",
                      "session_duration_sec":1,"bytes_uploaded":1234,"bytes_downloaded":5678})"},
        EventCase{"QuarantineWithBytes", false, {10, 20}, "user", "",
                  R"({"event_type":"disconnect","level":0,"disconnect_reason":"user",
                      "session_duration_sec":0,"bytes_uploaded":10,"bytes_downloaded":20})"},
        EventCase{"QuarantineWithoutBytes", false, {}, "user", "", ""}),
    CaseName());

struct BacklogCase {
  const char* name;
  bool restart;  // the next session runs in a new App over the same settings
};

class DisconnectBacklogTest : public DisconnectTest, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(DisconnectBacklogTest, UnacceptedUsageGoesOutWithTheNextSession) {
  Options options = Quiet();
  // A short interval makes the next session report soon, and the 300 ms flush limit ends the held
  // report of the first one.
  options.reportInterval = 30ms;
  options.reportFlushTimeout = 300ms;
  auto gate = std::make_shared<api::testing::Gate>();
  HoldReports(gate);
  engine_->SetTraffic({300, 700});
  App* app = &Connected(options);

  app->Disconnect(base::Context::Background(), "user");
  // The held report was not accepted, so the reporter's pending 300 and 700 are added to the empty
  // backlog, and the same totals are written to the settings.
  EXPECT_EQ(AppTestPeer::Backlog(*app), (quota::Counters{300, 700}));
  const store::State kept = store_->State();
  EXPECT_EQ(kept.UnsentBytesUp, 300);
  EXPECT_EQ(kept.UnsentBytesDown, 700);

  if (GetParam().restart) {
    // Background tasks finish first, then the old App is destroyed before its successor is built.
    // The new one can know the backlog only from the settings.
    AppTestPeer::Settle(*app);
    app_.reset();
    app = &Build(options);
  }
  gate->Open();
  // Replaces the holding handler, so reports are accepted from here on.
  backend_.Reply("POST", kUsagePath, 200, UsageJSON(0, 0));
  // Taken before Connect, so this count is also the index of the new session's first report.
  const size_t before = RequestsTo(backend_, "POST", kUsagePath).size();
  engine_->SetTraffic({5, 7});  // the new engine counts from zero
  ASSERT_FALSE(app->Connect(base::Context::Background()));

  ASSERT_TRUE(Eventually([&] { return RequestsTo(backend_, "POST", kUsagePath).size() > before; }));
  const base::json::Value first = Body(RequestsTo(backend_, "POST", kUsagePath)[before]);
  // The backlog and the new traffic go out as one report: 300 + 5 = 305 up and 700 + 7 = 707 down.
  EXPECT_EQ(first["bytes_up"], 305);
  EXPECT_EQ(first["bytes_down"], 707);
  // The settings are cleared only after the reply has been handled, which can be later than the
  // moment the backend records the request, hence the wait.
  ASSERT_TRUE(Eventually([&] {
    const store::State saved = store_->State();
    return saved.UnsentBytesUp == 0 && saved.UnsentBytesDown == 0;
  })) << "accepted usage leaves the settings";
  EXPECT_EQ(AppTestPeer::Backlog(*app), quota::Counters{});
}

INSTANTIATE_TEST_SUITE_P(DisconnectSessions, DisconnectBacklogTest,
                         ::testing::Values(BacklogCase{"SameApp", false}, BacklogCase{"AfterRestart", true}),
                         CaseName());

TEST_F(DisconnectTest, ShutdownEndsTheSessionInOrderAndOnlyOnce) {
  auto zapret = std::make_shared<testing::FakeBypass>();
  Options options = Quiet();
  options.zapret = zapret;
  engine_->SetTraffic({300, 700});
  App& app = Connected(std::move(options));

  app.Shutdown();
  AppTestPeer::Settle(app);

  // Shutdown stops the bypass engine before the tunnel teardown. This is checked before the second
  // call, which would add another Stop.
  EXPECT_EQ(zapret->Calls(), std::vector<std::string>{"Stop"});
  EXPECT_FALSE(engine_->Running());
  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  const auto events = EventsOf(backend_, "disconnect");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["disconnect_reason"], "shutdown");

  // These counts are taken after settling, so late requests of the first shutdown are not blamed
  // on the second.
  const size_t requests = backend_.Requests().size();
  const int stops = engine_->Stops();
  Subscription sub = app.Subscribe();
  // The engine is stopped, the watchers are gone and the status is already idle, so disconnectWith
  // finds nothing to tear down or publish.
  app.Shutdown();
  AppTestPeer::Settle(app);
  EXPECT_FALSE(sub.signal->TryTake()) << "the second call publishes nothing";
  EXPECT_EQ(backend_.Requests().size(), requests) << "and reports nothing";
  EXPECT_EQ(engine_->Stops(), stops);
  EXPECT_EQ(StatusName(app.State().Status), "idle");
  sub.cancel();
}

TEST_F(DisconnectTest, ShutdownFastStopsTheEngineWithoutWaitingForTheBackend) {
  auto gate = std::make_shared<api::testing::Gate>();
  HoldReports(gate);
  backend_.Handle("POST", kEventPath, [gate](const net::Request& req, net::Response& res) {
    gate->Wait(req.ctx);
    res.SetBody("{}", "application/json");
  });
  auto zapret = std::make_shared<testing::FakeBypass>();
  Options options = Quiet();
  options.zapret = zapret;
  // Both limits are well above the 2 s bound below, so waiting for either the held report or the
  // held event would fail the test.
  options.reportFlushTimeout = 5s;
  options.eventTimeout = 5s;
  engine_->SetTraffic({300, 700});
  App& app = Connected(std::move(options));

  const auto started = std::chrono::steady_clock::now();
  app.ShutdownFast();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no report and no event are waited for";

  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(zapret->Calls(), std::vector<std::string>{"Stop"});
  // ShutdownFast calls stopEngine directly and bypasses disconnectWith, the place where the status
  // would change.
  EXPECT_EQ(StatusName(AppTestPeer::InternalStatus(app)), "connected") << "the status is left as it was";
  EXPECT_TRUE(RequestsTo(backend_, "POST", kUsagePath).empty());
  EXPECT_TRUE(EventsOf(backend_, "disconnect").empty());
}

}  // namespace
}  // namespace vantrel::app
