// Loss, the traffic quarantine, reconnection passes and network changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api/error.h"
#include "app/connect_errors.h"
#include "app/internal.h"
#include "app/messages.h"
#include "app/test_support.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::AllocationJSON;
using testing::CaseName;
using testing::ErrorJSON;
using testing::Eventually;
using testing::LevelValue;
using testing::StatusHistory;
using testing::Step;

const std::string kLost(msg::kConnectionLost);
const std::string kNoNetwork(msg::kNoNetwork);
constexpr const char* kAllocatePath = "/v1/transport/session/allocate";

std::string Attempt(int number) { return base::Format(msg::kConnectionLostAttempt, {number}); }

base::Error Refused(const StartOptions&) { return base::Error::New("vpn: ядро не запустилось"); }
base::Error Started(const StartOptions&) { return {}; }

class ReconnectTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    GiveSession();
    AnswerConnect(AllocationJSON("de-fra", {LevelValue(1, "vless", "127.0.0.1:9", "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10")}));
    engine_->OnStart(Started);
    engine_->OnStartBlocking(Started);
  }

  void TearDown() override {
    // Before the App goes: the watcher calls into it from its own thread.
    if (watcher_) watcher_->Close();
    AppTest::TearDown();
    engine_->OnStop(nullptr);
  }

  // From now on a network watcher reports every stop that ends a running engine while that stop
  // still runs, as the adapter goes during it; the stop returns once the App has heard of it.
  void WatchStops(App& app) {
    watcher_ = std::make_unique<testing::NetworkWatcher>(app);
    engine_->OnStop([watcher = watcher_.get()] {
      watcher->Report();
      EXPECT_TRUE(watcher->Settle());
    });
  }

  Options Fast() {
    Options options;
    options.elevated = true;
    options.probeTimeout = 2s;
    options.probePause = 10ms;
    options.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
    options.reconnectPauses = {150ms};
    options.networkUp = [this](const std::string& adapter) {
      EXPECT_EQ(adapter, "VantrelVPN") << "the tunnel's own adapter is no way out";
      ++networkAsked_;
      return network_.load();
    };
    return options;
  }

  // Connected, then the tunnel is declared lost while starts fail.
  App& Lost(Options options) {
    App& app = Build(std::move(options));
    EXPECT_FALSE(app.Connect(api::testing::kBackground));
    engine_->OnStart(Refused);
    AppTestPeer::TunnelLost(app);
    return app;
  }

  bool Shows(App& app, const std::string& message) {
    return Eventually([&] {
      const State state = app.State();
      return state.Status == Status::kConnecting && state.Message == message && state.ErrorCode == "reconnecting";
    });
  }

  std::atomic<bool> network_ = true;
  std::atomic<int> networkAsked_ = 0;
  testing::ProbeEnd far_;
  std::unique_ptr<testing::NetworkWatcher> watcher_;
};

TEST_F(ReconnectTest, LossHoldsTrafficClosedUntilAPassReconnects) {
  App& app = Build(Fast());
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  engine_->OnStart(Refused);
  // Looked at when the pass's attempt publishes its failure, before the loop could hold again.
  std::atomic<bool> heldAtFailure = false;
  testing::StatusGate failed(
      app, [](const State& s) { return s.Status == Status::kIdle && !s.Details.empty(); },
      [&] { heldAtFailure = engine_->Blocking(); });
  AppTestPeer::TunnelLost(app);
  EXPECT_TRUE(engine_->Blocking()) << "the quarantine is held at once";
  State state = app.State();
  EXPECT_TRUE(state.Reconnecting);
  EXPECT_EQ(state.Level, 0);
  EXPECT_EQ(state.UptimeSecs, 0);

  ASSERT_TRUE(Shows(app, kLost));
  ASSERT_TRUE(Shows(app, Attempt(2)));
  ASSERT_TRUE(failed.Passed());
  EXPECT_TRUE(heldAtFailure) << "re-held after the failed level";
  EXPECT_TRUE(engine_->Blocking());

  engine_->OnStart(Started);
  ASSERT_TRUE(Eventually([&] { return app.State().Status == Status::kConnected; }));
  ASSERT_TRUE(Eventually([&] { return !AppTestPeer::Reconnecting(app); }));
  EXPECT_FALSE(engine_->Blocking());
  EXPECT_TRUE(engine_->Running());
  const auto flags = AppTestPeer::QuarantineFlags(app);
  EXPECT_FALSE(flags.wanted || flags.open || flags.released);
  EXPECT_FALSE(app.State().Reconnecting);
  app.Disconnect(api::testing::kBackground, "user");
}

TEST_F(ReconnectTest, WithoutBlockOnDropTrafficIsNeverHeld) {
  ASSERT_FALSE(store_->Update([](store::State& s) { s.BlockOnDrop = false; }));
  App& app = Lost(Fast());
  ASSERT_TRUE(Shows(app, Attempt(2)));
  EXPECT_EQ(engine_->BlockingStarts(), 0);
  EXPECT_FALSE(engine_->Running());
  app.Disconnect(api::testing::kBackground, "user");
  EXPECT_FALSE(app.State().Reconnecting);
}

TEST_F(ReconnectTest, APermanentFailureEndsTheLoopAndLiftsTheQuarantine) {
  App& app = Build(Fast());
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  backend_.Reply("POST", kAllocatePath, 403, ErrorJSON("region_not_allowed", "premium only"));
  AppTestPeer::TunnelLost(app);
  ASSERT_TRUE(Eventually([&] { return !AppTestPeer::Reconnecting(app); }));
  AppTestPeer::Settle(app);  // the loop's cleanup, which lifts the quarantine, has run
  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.ErrorCode, "region_not_allowed");
  EXPECT_EQ(state.Message, "Этот регион доступен только с Premium. Выберите «Автоматически» или оформите подписку.");
  EXPECT_FALSE(state.Reconnecting);
  EXPECT_FALSE(engine_->Running()) << "the loop's cleanup lifts the quarantine";
  const auto flags = AppTestPeer::QuarantineFlags(app);
  EXPECT_FALSE(flags.wanted || flags.open || flags.released);
}

TEST_F(ReconnectTest, PastTheDeadlineTrafficIsReleasedOnceAndAttemptsGoOn) {
  Options options = Fast();
  options.reconnectPauses = {60ms};
  options.quarantineDeadline = 200ms;
  App& app = Lost(std::move(options));
  ASSERT_TRUE(Eventually([&] { return AppTestPeer::QuarantineFlags(app).released; }));
  EXPECT_FALSE(engine_->Running());
  const int held = engine_->BlockingStarts();
  const size_t tried = engine_->Starts().size();

  // Later passes try again, say so, and never hold traffic again in this loop.
  ASSERT_TRUE(Eventually([&] {
    const std::string message = app.State().Message;
    return engine_->Starts().size() >= tried + 2 && message.find(std::string(msg::kTrafficReleased)) != std::string::npos &&
           message.find("(попытка") != std::string::npos;
  }));
  EXPECT_EQ(engine_->BlockingStarts(), held);
  app.Disconnect(api::testing::kBackground, "user");
  EXPECT_FALSE(AppTestPeer::QuarantineFlags(app).released) << "the next loop starts without the old warning";
}

TEST_F(ReconnectTest, AFailedQuarantineStartWarnsOfTheLeak) {
  engine_->OnStartBlocking([](const StartOptions&) { return base::Error::New("vpn: блокировка не запустилась"); });
  App& app = Build(Fast());
  AppTestPeer::HoldTrafficClosed(app);
  State state = app.State();
  EXPECT_EQ(state.Status, Status::kConnecting);
  EXPECT_EQ(state.Message, std::string(msg::kConnectionLostTrafficOpen));
  EXPECT_EQ(state.Details, "vpn: блокировка не запустилась");
  EXPECT_EQ(state.ErrorCode, "reconnecting");

  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  engine_->OnStart(Refused);
  AppTestPeer::TunnelLost(app);
  const std::string warning = " " + std::string(msg::kTrafficNotBlocked);
  ASSERT_TRUE(Shows(app, kLost + warning));
  ASSERT_TRUE(Shows(app, Attempt(2) + warning));
  EXPECT_EQ(AppTestPeer::LeakWarning(app, ""), std::string(msg::kTrafficNotBlocked));
  app.Disconnect(api::testing::kBackground, "user");
}

// How the quarantine stands while the network is away.
struct OfflineCase {
  std::string name;
  bool quarantineStarts;
  std::string suffix;  // of each pass's own text
};

class ReconnectOfflineTest : public ReconnectTest, public ::testing::WithParamInterface<OfflineCase> {};

// Each pass shows its own numbered text, with the quarantine's warning; a pass that finds no network
// makes no attempt and says so until the next pass begins.
TEST_P(ReconnectOfflineTest, EachPassShowsItsNumberAndNoNetworkUntilTheNext) {
  const OfflineCase& c = GetParam();
  if (!c.quarantineStarts) {
    engine_->OnStartBlocking([](const StartOptions&) { return base::Error::New("vpn: блокировка не запустилась"); });
  }
  App& app = Build(Fast());
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  StatusHistory history(app);
  network_ = false;
  networkAsked_ = 0;
  AppTestPeer::TunnelLost(app);
  ASSERT_TRUE(Eventually([&] { return networkAsked_ >= 3; }));
  EXPECT_EQ(engine_->Starts().size(), 1u);
  EXPECT_EQ(backend_.Count("POST", kAllocatePath), 1) << "no attempt without a network";

  network_ = true;
  ASSERT_TRUE(Eventually([&] { return app.State().Status == Status::kConnected; }));
  const Step noNetwork{Status::kConnecting, "reconnecting", kNoNetwork};
  const auto pass = [&](int number) {
    return Step{Status::kConnecting, "reconnecting", (number == 1 ? kLost : Attempt(number)) + c.suffix};
  };
  // Nothing comes between a pass's "no network" and the next pass's own text.
  const std::vector<Step> steps = history.steps();
  const std::vector<Step> offline = {pass(1), noNetwork, pass(2), noNetwork, pass(3), noNetwork, pass(4)};
  EXPECT_NE(std::search(steps.begin(), steps.end(), offline.begin(), offline.end()), steps.end()) << history;
  app.Disconnect(api::testing::kBackground, "user");
}

INSTANTIATE_TEST_SUITE_P(
    Reconnect, ReconnectOfflineTest,
    ::testing::Values(OfflineCase{"quarantine_held", true, ""},
                      OfflineCase{"quarantine_failed", false, " " + std::string(msg::kTrafficNotBlocked)}),
    CaseName());

TEST_F(ReconnectTest, OwnNetworkChangesAreToldApartFromForeignOnes) {
  Options options = Fast();
  options.ownChangeWindow = 300ms;
  App& app = Build(std::move(options));
  EXPECT_TRUE(AppTestPeer::NetworkChangeIsForeign(app)) << "never started the engine";
  AppTestPeer::NoteOwnNetworkChange(app);
  EXPECT_FALSE(AppTestPeer::NetworkChangeIsForeign(app));
  EXPECT_TRUE(Eventually([&] { return AppTestPeer::NetworkChangeIsForeign(app); }, 5s));
}

// A change during a long pause starts a fresh loop whose first pause is the short one.
TEST_F(ReconnectTest, AForeignChangeRestartsAWaitingLoopAtOnce) {
  Options options = Fast();
  options.reconnectPauses = {30ms, 60s};
  options.ownChangeWindow = 20ms;
  App& app = Lost(std::move(options));
  ASSERT_TRUE(Shows(app, Attempt(2)));  // now in the long pause
  ASSERT_TRUE(Eventually([&] { return AppTestPeer::NetworkChangeIsForeign(app); }));

  engine_->OnStart(Started);
  const auto woken = std::chrono::steady_clock::now();
  app.WakeFromNetworkChange();
  ASSERT_TRUE(Eventually([&] { return app.State().Status == Status::kConnected; }));
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 30s);
  ASSERT_TRUE(Eventually([&] { return !AppTestPeer::Reconnecting(app); }));
  EXPECT_FALSE(engine_->Blocking());
  app.Disconnect(api::testing::kBackground, "user");
}

TEST_F(ReconnectTest, AForeignChangeWhileConnectedProbesTheTunnel) {
  struct Case {
    const char* name;
    bool network;
    bool lost;
  };
  const Case cases[] = {{"network present", true, true}, {"no network: not the tunnel's fault", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = Fast();
    options.ownChangeWindow = 1ms;
    App& app = Build(std::move(options));
    network_ = true;
    engine_->OnStart(Started);
    ASSERT_FALSE(app.Connect(api::testing::kBackground));
    engine_->ProbeThrough(far_.ProxyURL());
    far_.SetStatus(502);
    network_ = c.network;
    ASSERT_TRUE(Eventually([&] { return AppTestPeer::NetworkChangeIsForeign(app); }));
    const int probes = far_.Seen();
    engine_->OnStart(Refused);
    app.WakeFromNetworkChange();
    ASSERT_TRUE(Eventually([&] { return far_.Seen() >= probes + 4; })) << "two checks over both targets";
    if (c.lost) {
      EXPECT_TRUE(Eventually([&] { return AppTestPeer::Reconnecting(app); }));
    } else {
      ASSERT_TRUE(Eventually([&] { return !AppTestPeer::Probing(app); }));
      EXPECT_EQ(app.State().Status, Status::kConnected);
      EXPECT_FALSE(AppTestPeer::Reconnecting(app));
    }
    app.Disconnect(api::testing::kBackground, "user");
    far_.SetStatus(200);
    engine_->ProbeThrough("");
  }
}

TEST_F(ReconnectTest, ADisconnectDuringReconnectionEndsTheLoopAndTheQuarantine) {
  App& app = Lost(Fast());
  ASSERT_TRUE(Shows(app, Attempt(2)));
  const int64_t generation = AppTestPeer::ConnectGeneration(app);
  app.Disconnect(api::testing::kBackground, "user");
  EXPECT_GT(AppTestPeer::ConnectGeneration(app), generation);
  State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, "");
  EXPECT_FALSE(state.Reconnecting);
  EXPECT_FALSE(engine_->Running());

  const size_t tried = engine_->Starts().size();
  AppTestPeer::Settle(app);  // the loop has ended
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(app.State().Status, Status::kIdle);
  EXPECT_EQ(engine_->Starts().size(), tried) << "no further starts after the disconnect";
}

// The backend is out of reach while a network is there: every pass fails before any engine start,
// so the last start the client made is the loss's quarantine. Lifting it at the deadline is the
// client's own network change; the watcher's report of it must not restart the loop, whose fresh
// quarantine would keep the computer offline again.
TEST_F(ReconnectTest, TheReleaseOfHeldTrafficHoldsForGood) {
  Options options = Fast();
  options.reconnectPauses = {50ms};
  options.ownChangeWindow = 500ms;
  options.quarantineDeadline = 800ms;  // the quarantine's start is long past its window by then
  App& app = Build(std::move(options));
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  WatchStops(app);
  backend_.Reply("POST", kAllocatePath, 503, ErrorJSON("unavailable", "allocation down"));
  AppTestPeer::TunnelLost(app);
  ASSERT_EQ(engine_->BlockingStarts(), 1);

  ASSERT_TRUE(Eventually([&] { return AppTestPeer::QuarantineFlags(app).released; }));
  const int64_t run = AppTestPeer::ReconnectRun(app);
  const int allocations = backend_.Count("POST", kAllocatePath);
  ASSERT_TRUE(Eventually([&] { return backend_.Count("POST", kAllocatePath) >= allocations + 2; }));

  EXPECT_EQ(AppTestPeer::ReconnectRun(app), run) << "the loop went on, never restarted";
  EXPECT_TRUE(AppTestPeer::QuarantineFlags(app).released);
  EXPECT_EQ(engine_->BlockingStarts(), 1) << "traffic was never held again";
  EXPECT_FALSE(engine_->Running());
  EXPECT_TRUE(Eventually([&] { return app.State().Message.ends_with(std::string(msg::kTrafficReleased)); }))
      << "later passes say so";
  app.Disconnect(api::testing::kBackground, "user");
}

// A level whose proof fails takes longer than the own-change window; its stop, reported by the
// watcher, is still the client's own change: the attempt goes on to the next level in the same pass.
// (Nothing is held between the levels, so no quarantine start marks an own change there.)
TEST_F(ReconnectTest, AFailedLevelsLateStopLetsTheAttemptGoOn) {
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.BlockOnDrop = false; }));
  Options options = Fast();
  options.reconnectPauses = {50ms, 60s};
  options.probePause = 600ms;  // between the two probe passes of a failing proof
  options.ownChangeWindow = 400ms;
  const std::vector<base::json::Value> levels = {
      LevelValue(1, "vless", "127.0.0.1:9", "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10"),
      LevelValue(2, "vless", "127.0.0.1:9", "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e11")};
  backend_.Reply("POST", kAllocatePath, 200, AllocationJSON("de-fra", levels));
  engine_->ProbeThrough(far_.ProxyURL());
  App& app = Build(std::move(options));
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  // From the loss on, level 1 carries nothing and level 2 does.
  engine_->OnStart([this](const StartOptions& start) {
    far_.SetStatus(start.Level.Level == 1 ? 502 : 200);
    return base::Error();
  });
  WatchStops(app);
  AppTestPeer::TunnelLost(app);
  const int64_t run = AppTestPeer::ReconnectRun(app);

  ASSERT_TRUE(Eventually(
      [&] { return app.State().Status == Status::kConnected && !AppTestPeer::Reconnecting(app); }, 20s));
  EXPECT_EQ(AppTestPeer::ReconnectRun(app), run) << "the loop was never restarted";
  EXPECT_EQ(engine_->Starts(), (std::vector<int64_t>{1, 1, 2})) << "the first pass tried both levels";
  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kConnected);
  EXPECT_EQ(state.Level, 2);
  app.Disconnect(api::testing::kBackground, "user");
}

// A network change while the loop's last attempt publishes its success: the loop is stopped too late
// to cancel that attempt, and the fresh loop's quarantine waits for the attempt to end. It finds the
// session connected and leaves it alone, with the watchers that attempt started and their usage.
TEST_F(ReconnectTest, AChangeDuringTheLastAttemptLeavesItsSessionAlone) {
  Options options = Fast();
  options.reconnectPauses = {50ms};
  options.ownChangeWindow = 30ms;
  options.sampleInterval = 10ms;
  options.reportInterval = 1h;
  App& app = Build(std::move(options));
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  // Each engine instance counts from zero.
  engine_->OnStart([this](const StartOptions&) {
    engine_->SetTraffic({});
    return base::Error();
  });

  std::thread wake;
  testing::StatusGate connected(
      app, [](const State& s) { return s.Status == Status::kConnected; },
      [&] {
        EXPECT_TRUE(Eventually([&] { return AppTestPeer::NetworkChangeIsForeign(app); }));
        const int64_t run = AppTestPeer::ReconnectRun(app);
        wake = std::thread([&app] { app.WakeFromNetworkChange(); });
        // The loop is stopped and a fresh one started; its quarantine now waits for this attempt.
        EXPECT_TRUE(Eventually([&] { return AppTestPeer::ReconnectRun(app) >= run + 2; }));
      });
  AppTestPeer::TunnelLost(app);
  ASSERT_TRUE(Eventually([&] { return connected.Passed(); }));
  wake.join();
  ASSERT_TRUE(Eventually([&] { return !AppTestPeer::Reconnecting(app); }));

  EXPECT_EQ(app.State().Status, Status::kConnected);
  EXPECT_TRUE(engine_->Running());
  EXPECT_FALSE(engine_->Blocking());
  EXPECT_EQ(engine_->BlockingStarts(), 1) << "only the loss held traffic";
  EXPECT_EQ(engine_->Starts().size(), 2u);
  EXPECT_TRUE(AppTestPeer::HasWatchers(app));

  engine_->SetTraffic({300, 700});
  ASSERT_TRUE(Eventually([&] { return app.State().SessionUp == 300; }));
  app.Disconnect(api::testing::kBackground, "user");
  EXPECT_EQ(testing::ReportedUsage(backend_), (quota::Counters{300, 700}));
  EXPECT_EQ(AppTestPeer::Backlog(app), (quota::Counters{}));
}

// The person disconnects while a network change restarts the loop. The change read the generation
// before it stopped the loop, so the disconnect that lands right then also stops the fresh loop
// from ever starting: the tunnel does not come back.
TEST_F(ReconnectTest, ADisconnectWhileAChangeRestartsTheLoopStands) {
  ASSERT_FALSE(store_->Update([](store::State& saved) { saved.BlockOnDrop = false; }));
  Options options = Fast();
  options.reconnectPauses = {30ms};
  options.ownChangeWindow = 20ms;
  App& app = Build(std::move(options));
  ASSERT_FALSE(app.Connect(api::testing::kBackground));

  // The loop's attempt waits inside its level start until its context ends. The change's stop of
  // the loop ends it: right then, inside that stop, the person's disconnect comes.
  auto inStart = std::make_shared<api::testing::Gate>();
  std::atomic<bool> first = true;
  std::thread disconnect;
  engine_->DuringStart([&](const base::Context& ctx) {
    if (!first.exchange(false)) return;
    const auto landing = ctx.OnDone([&] {
      const int64_t run = AppTestPeer::ReconnectRun(app);
      disconnect = std::thread([&app] { app.Disconnect(api::testing::kBackground, "user"); });
      EXPECT_TRUE(Eventually([&] { return AppTestPeer::ReconnectRun(app) > run; }))
          << "the disconnect stopped reconnection";
    });
    inStart->Open();
    api::testing::Gate never;
    (void)never.Wait(ctx);
  });
  engine_->OnStart(Refused);
  AppTestPeer::TunnelLost(app);
  ASSERT_TRUE(inStart->Wait());
  ASSERT_TRUE(Eventually([&] { return AppTestPeer::NetworkChangeIsForeign(app); }));
  const size_t tried = engine_->Starts().size();

  app.WakeFromNetworkChange();
  EXPECT_FALSE(AppTestPeer::Reconnecting(app)) << "no fresh loop after the person's disconnect";
  ASSERT_TRUE(disconnect.joinable());
  disconnect.join();
  engine_->DuringStart(nullptr);

  EXPECT_EQ(app.State().Status, Status::kIdle);
  EXPECT_FALSE(app.State().Reconnecting);
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(engine_->Starts().size(), tried);
}

TEST(ReconnectRules, PermanentFailuresAreThoseRetryingCannotMend) {
  for (const char* code : {"unauthorized", "device_revoked", "update_required", "free_tier_disabled",
                           "region_not_allowed", "capability_disabled", "free_quota_exhausted",
                           "device_limit_exceeded", "invalid_refresh_token", "transport_not_supported"}) {
    EXPECT_TRUE(isPermanentFailure(base::Error::Errorf("обёртка: %w", {api::Error{.Status = 403, .Code = code, .Message = "нет"}.err()})))
        << code;
  }
  EXPECT_TRUE(isPermanentFailure(MakeTransportUnavailable("")));
  EXPECT_FALSE(isPermanentFailure(api::Error{.Status = 503, .Code = "unavailable", .Message = "нет"}.err()));
  EXPECT_FALSE(isPermanentFailure(MakeConnectFailure({"уровень 1: нет"})));
  EXPECT_FALSE(isPermanentFailure(kErrEmptyAllocation));
}

}  // namespace
}  // namespace vantrel::app
