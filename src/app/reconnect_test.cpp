// Loss, the traffic quarantine, reconnection passes and network changes.
#include <gtest/gtest.h>

#include <atomic>

#include "api/error.h"
#include "app/connect_errors.h"
#include "app/internal.h"
#include "app/messages.h"
#include "app/test_support.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::AllocationJSON;
using testing::ErrorJSON;
using testing::Eventually;
using testing::LevelValue;

const std::string kLost(msg::kConnectionLost);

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
};

TEST_F(ReconnectTest, LossHoldsTrafficClosedUntilAPassReconnects) {
  App& app = Lost(Fast());
  EXPECT_TRUE(engine_->Blocking()) << "the quarantine is held at once";
  State state = app.State();
  EXPECT_TRUE(state.Reconnecting);
  EXPECT_EQ(state.Level, 0);
  EXPECT_EQ(state.UptimeSecs, 0);

  ASSERT_TRUE(Shows(app, kLost));
  ASSERT_TRUE(Shows(app, Attempt(2)));
  EXPECT_TRUE(engine_->Blocking()) << "re-held after the failed level";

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
  backend_.Reply("POST", "/v1/transport/session/allocate", 403, ErrorJSON("region_not_allowed", "premium only"));
  AppTestPeer::TunnelLost(app);
  ASSERT_TRUE(Eventually([&] { return !AppTestPeer::Reconnecting(app); }));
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

TEST_F(ReconnectTest, WithoutANetworkAPassWaitsInsteadOfConnecting) {
  App& app = Build(Fast());
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  network_ = false;
  networkAsked_ = 0;
  AppTestPeer::TunnelLost(app);
  // The pauses that follow a pass without a network say so.
  ASSERT_TRUE(Shows(app, std::string(msg::kNoNetwork)));
  ASSERT_TRUE(Eventually([&] { return networkAsked_ >= 3; }));
  EXPECT_EQ(engine_->Starts().size(), 1u);
  EXPECT_EQ(backend_.Count("POST", "/v1/transport/session/allocate"), 1) << "no attempt without a network";

  network_ = true;
  ASSERT_TRUE(Eventually([&] { return app.State().Status == Status::kConnected; }));
  app.Disconnect(api::testing::kBackground, "user");
}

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

  AppTestPeer::Settle(app);  // the loop has ended
  const size_t tried = engine_->Starts().size();
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(app.State().Status, Status::kIdle);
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
