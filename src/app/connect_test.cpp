// Connection attempts: preconditions, levels, the proof of traffic and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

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

// Drives App::Connect and its helpers against a fake engine and a fake backend, then checks the
// published State, the typed error and the number of starts and allocations. The level helpers are
// called directly, while the other tests use the ConnectTest fixture, whose Ready gives a session,
// sets the allocation answer and builds the App. What engine_->OnStart returns decides whether a
// level starts, and the status set on far_ decides what its probes meet, so the two script how
// each level ends. Tests that end a step connected call Disconnect before they go on or return.
const char* const kUUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";

// The cases vary the number, transport and endpoint; the endpoint tells apart two levels with the
// same number.
api::Level MakeLevel(int64_t number, std::string transport, std::string endpoint = "127.0.0.1:9") {
  api::Level level;
  level.Level = number;
  level.Transport = std::move(transport);
  level.Endpoint = std::move(endpoint);
  level.UUID = kUUID;
  level.AuthPassword = "secret";
  return level;
}

std::vector<int64_t> Numbers(const std::vector<api::Level>& levels) {
  std::vector<int64_t> numbers;
  for (const api::Level& level : levels) numbers.push_back(level.Level);
  return numbers;
}

class ConnectTest : public testing::AppTest {
 protected:
  // Elevated, because Connect refuses before any backend call otherwise. The short pause keeps
  // levels with failing probes from slowing the tests, and the check URL points at loopback so
  // that no test depends on the network.
  Options Fast() {
    Options options;
    options.elevated = true;
    options.probeTimeout = 2s;
    options.probePause = 10ms;
    options.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
    return options;
  }

  // Signed in and allowed to connect; `allocation` is what the backend hands out.
  App& Ready(const std::string& allocation, Options options) {
    GiveSession();
    AnswerConnect(allocation);
    return Build(std::move(options));
  }

  std::string OneLevel() const { return AllocationJSON("de-fra", {LevelValue(1, "vless", "127.0.0.1:9", kUUID)}); }

  // The far end of the tunnel. It takes part only after a test hands its ProxyURL to
  // engine_->ProbeThrough; SetStatus picks the HTTP status it answers with, and Seen counts the
  // probes over the whole test.
  testing::ProbeEnd far_;
};

// The input order is 3, 1 (a:1), 2, 1 (b:1). Sorting gives 1, 1, 2, 3, and the vmess level 2 then
// moves from the result to the lines.
TEST(ConnectLevels, RunnableLevelsSortStablyAndDropWhatTheEngineCannotRun) {
  api::Level first = MakeLevel(1, "vless", "a:1");
  api::Level sameNumber = MakeLevel(1, "vless", "b:1");
  auto [levels, lines] = runnableLevels({MakeLevel(3, "vless"), first, MakeLevel(2, "vmess"), sameNumber});
  EXPECT_EQ(Numbers(levels), (std::vector<int64_t>{1, 1, 3}));
  EXPECT_EQ(levels[0].Endpoint, "a:1") << "equal numbers keep the backend's order";
  EXPECT_EQ(levels[1].Endpoint, "b:1");
  EXPECT_EQ(lines, (std::vector<std::string>{"vpn: уровень 2 не поддерживается: транспорт vmess"}));
}

// The line already in the vector must survive in front, which proves that the filter appends.
// Level 2 matches despite its spaces and capitals, and level 3 shows that an empty transport
// counts as a different one.
TEST(ConnectLevels, FilterByTransportKeepsTheChoiceAndNamesEveryOtherLevel) {
  std::vector<std::string> lines = {"earlier"};
  api::Level spaced = MakeLevel(2, " VLESS ");
  std::vector<api::Level> kept =
      filterByTransport({MakeLevel(1, "hysteria2"), spaced, MakeLevel(3, "")}, "vless", lines);
  EXPECT_EQ(Numbers(kept), (std::vector<int64_t>{2}));
  EXPECT_EQ(lines, (std::vector<std::string>{"earlier", "уровень 1 пропущен: выбран протокол vless",
                                             "уровень 3 пропущен: выбран протокол vless"}));
}

// Each refusal before any backend call publishes its status and fails with its own error.
TEST_F(ConnectTest, PreconditionsPublishTheirStatusAndError) {
  struct Case {
    const char* name;
    bool session;
    bool elevated;
    // Handed to the App as the reason a tunnel cannot run here; empty lets that check pass.
    std::string unsupported;
    Status status;
    std::string message;
    std::string code;
    std::string error;
  };
  // Each case breaks one precondition only, so the expected status points at a single check. With
  // several broken, Connect's order would decide: session, tunnel support, rights.
  const Case cases[] = {
      {"no session", false, true, "", Status::kSignedOut, std::string(msg::kSessionInvalid), "unauthorized",
       "сессия недействительна"},
      {"tunnel unsupported", true, true, "Этот компьютер не может запустить туннель.", Status::kIdle,
       "Этот компьютер не может запустить туннель.", "tunnel_unsupported", "Этот компьютер не может запустить туннель."},
      {"not elevated", true, false, "", Status::kIdle, std::string(msg::kRelaunchElevated), "elevation_required",
       "нужны права администратора: запустите приложение от имени администратора"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // client_ outlives the loop's Apps, so a session given by an earlier case has to go before the
    // case without one can mean anything.
    client_->ClearTokens();
    if (c.session) GiveSession();
    Options options = Fast();
    options.elevated = c.elevated;
    options.tunnelUnsupported = c.unsupported;
    App& app = Build(std::move(options));
    base::Error err = app.Connect(api::testing::kBackground);
    EXPECT_EQ(err.text(), c.error);
    State state = app.State();
    EXPECT_EQ(state.Status, c.status);
    EXPECT_EQ(state.Message, c.message);
    EXPECT_EQ(state.ErrorCode, c.code);
    // Both counts run over the whole loop, so one start or allocation in any case fails the check
    // there and in the cases after it.
    EXPECT_TRUE(engine_->Starts().empty());
    EXPECT_EQ(backend_.Count("POST", "/v1/transport/session/allocate"), 0);
  }
}

TEST_F(ConnectTest, ServicePolicyGatesRefuseBeforeTheAllocation) {
  struct Case {
    const char* name;
    bool updateRequired;
    bool freeTier;
    bool premium;
    std::string code;  // "" when the connection goes ahead
  };
  // The first case has free access and premium both on, which leaves the version as the only
  // possible ground for refusal. The last two differ only in premium, which alone lifts the closed
  // free tier.
  const Case cases[] = {
      {"build too old", true, true, true, "update_required"},
      {"free access closed", false, false, false, "free_tier_disabled"},
      {"free access closed but premium", false, false, true, ""},
  };
  // Levels start at once, and with no ProbeThrough in this test a running engine is proof enough,
  // so the premium case can reach kConnected.
  engine_->OnStart([](const StartOptions&) { return base::Error(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App& app = Ready(OneLevel(), Fast());
    // Set between Build and Connect, which copies the three flags under mu_ before it judges them.
    AppTestPeer::SetGates(app, c.updateRequired, c.freeTier, c.premium);
    // The fakes count across cases, so only the difference from here on belongs to this Connect.
    const int allocationsBefore = backend_.Count("POST", "/v1/transport/session/allocate");
    const size_t startsBefore = engine_->Starts().size();
    base::Error err = app.Connect(api::testing::kBackground);
    const State state = app.State();
    const int allocations = backend_.Count("POST", "/v1/transport/session/allocate") - allocationsBefore;
    const size_t starts = engine_->Starts().size() - startsBefore;
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(state.Status, Status::kConnected);
      EXPECT_EQ(allocations, 1);
      // Takes the tunnel down so that a case added after this one would not find it running, where
      // Connect returns before it reaches the gates.
      app.Disconnect(api::testing::kBackground, "user");
      continue;
    }
    EXPECT_EQ(allocations, 0) << "the gate let the allocation be asked for";
    EXPECT_EQ(starts, 0u);
    // Fatal on purpose: the next line dereferences the same payload.
    ASSERT_NE(err.As<api::Error>(), nullptr);
    EXPECT_EQ(err.As<api::Error>()->Code, c.code);
    EXPECT_EQ(state.Status, Status::kIdle);
    EXPECT_EQ(state.ErrorCode, c.code);
    EXPECT_EQ(state.Message, humanError(err));
  }
}

TEST_F(ConnectTest, AllocationFailuresBecomeTheirTypedErrors) {
  struct Case {
    const char* name;
    std::string transport;  // the person's choice
    int status;
    std::string body;
    std::string code;
    bool transportUnavailable;
    bool empty;
  };
  // An empty body is replaced by OneLevel below, so the third case gets a valid vless level that
  // the hysteria2 choice filters out. Its error has no backend answer behind it, yet the code is
  // the same because failConnect fills it in. The second case shows that the backend's refusal is
  // wrapped even when nothing was chosen, with an empty Transport in the payload.
  const Case cases[] = {
      {"transport refused by the backend", "hysteria2", 409, ErrorJSON("transport_not_supported", "нет"),
       "transport_not_supported", true, false},
      {"refused while no transport was chosen", "", 409, ErrorJSON("transport_not_supported", "нет"),
       "transport_not_supported", true, false},
      {"chosen transport absent from the levels", "hysteria2", 200, std::string(), "transport_not_supported", true,
       false},
      {"empty allocation", "", 200, AllocationJSON("de-fra", {}), "", false, true},
      {"region refused", "", 403, ErrorJSON("region_not_allowed", "premium only"), "region_not_allowed", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for each case, the empty choice included, because the store would otherwise keep the
    // transport of the case before.
    ASSERT_FALSE(store_->Update([&](store::State& s) { s.Transport = c.transport; }));
    App& app = Ready(OneLevel(), Fast());
    // Replaces the allocation answer that Ready has just set.
    backend_.Reply("POST", "/v1/transport/session/allocate", c.status, c.body.empty() ? OneLevel() : c.body);
    base::Error err = app.Connect(api::testing::kBackground);
    ASSERT_TRUE(err);
    const auto* unavailable = err.As<TransportUnavailableError>();
    EXPECT_EQ(unavailable != nullptr, c.transportUnavailable) << err.text();
    if (unavailable != nullptr) {
      EXPECT_EQ(unavailable->Transport, c.transport);
    }
    // Compared by identity: the empty allocation is a sentinel with no api::Error inside, which is
    // also why its case expects an empty code.
    EXPECT_EQ(err.Is(kErrEmptyAllocation), c.empty);
    const State state = app.State();
    EXPECT_EQ(state.Status, Status::kIdle);
    EXPECT_EQ(state.ErrorCode, c.code);
    EXPECT_EQ(state.Message, humanError(err));
    EXPECT_TRUE(engine_->Starts().empty()) << "no level is started";
  }
}

// Level 1 does not start, level 2 starts but its probes meet the engine's own 502, level 3 works.
TEST_F(ConnectTest, LevelsAreTriedInOrderUntilOneCarriesTraffic) {
  // Gives the engine a probe client. Without one a running engine would count as proven, and level
  // 2 would be accepted before level 3 had its turn.
  engine_->ProbeThrough(far_.ProxyURL());
  engine_->OnStart([this](const StartOptions& start) {
    if (start.Level.Level == 1) return base::Error::New("vpn: ядро не запустилось");
    // Set at each start, so one far end can fail level 2 and then answer for level 3.
    far_.SetStatus(start.Level.Level == 2 ? 502 : 200);
    return base::Error();
  });
  // Sent in descending order, so the starts 1, 2, 3 checked below also prove the sorting.
  App& app = Ready(AllocationJSON("nl-ams", {LevelValue(3, "vless", "127.0.0.1:9", kUUID),
                                             LevelValue(2, "vless", "127.0.0.1:9", kUUID),
                                             LevelValue(1, "vless", "127.0.0.1:9", kUUID)}),
                   Fast());
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  EXPECT_EQ(engine_->Starts(), (std::vector<int64_t>{1, 2, 3}));
  State state = app.State();
  EXPECT_EQ(state.Status, Status::kConnected);
  EXPECT_EQ(state.Level, 3);
  EXPECT_EQ(state.RegionID, "nl-ams");
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  app.Disconnect(api::testing::kBackground, "user");

  // With every level failing, the details name each one in the order met.
  engine_->OnStart([this](const StartOptions& start) {
    if (start.Level.Level == 1) return base::Error::New("vpn: ядро не запустилось");
    far_.SetStatus(502);
    return base::Error();
  });
  backend_.Reply("POST", "/v1/transport/session/allocate", 200,
                 AllocationJSON("nl-ams", {LevelValue(2, "vless", "127.0.0.1:9", kUUID),
                                           LevelValue(1, "vless", "127.0.0.1:9", kUUID),
                                           LevelValue(5, "vmess", "127.0.0.1:9", kUUID)}));
  // The first half of the test has already sent probes, so only the difference counts.
  const int probesBefore = far_.Seen();
  base::Error err = app.Connect(api::testing::kBackground);
  ASSERT_NE(err.As<ConnectFailure>(), nullptr) << err.text();
  const std::string unproven =
      "туннель поднялся, но не пропускает трафик: проверка связности: ядро ответило 502 вместо сервера";
  // Level 5 has the highest number but the first line, because unsupported levels are sorted out
  // before any start. Levels 1 and 2 follow in the order they were tried.
  const std::vector<std::string> lines = {"vpn: уровень 5 не поддерживается: транспорт vmess",
                                          "уровень 1: vpn: ядро не запустилось", "уровень 2: " + unproven};
  EXPECT_EQ(err.As<ConnectFailure>()->Attempts, lines);
  // All four belong to level 2, the only one to reach the proof: 2 targets times 2 passes.
  EXPECT_EQ(far_.Seen() - probesBefore, 4) << "two passes over both targets";
  state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, humanError(err));
  EXPECT_EQ(state.Details, base::Join(lines, "; "));
  // ConnectFailure carries neither a backend error nor a transport error, so failConnect finds no
  // code for it.
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_FALSE(engine_->Running()) << "a failed attempt leaves the engine stopped";
}

TEST_F(ConnectTest, ProbesSucceedOnAnyAnswerButTheEnginesOwn) {
  App& app = Ready(OneLevel(), Fast());
  // The backend's own health address comes before the public one. Nothing has to listen on port 9,
  // since the probes end at far_.
  EXPECT_EQ(AppTestPeer::ProbeTargets(app),
            (std::vector<std::string>{backend_.Url() + "/healthz", "http://127.0.0.1:9/generate_204"}));

  engine_->ProbeThrough(far_.ProxyURL());
  // VerifyTunnel is called without Connect here, so the engine is put into the running state by
  // hand.
  engine_->SetRunning(true, 1s);
  // Even an error page or a redirect shows that the request crossed the tunnel and an answer came
  // back.
  for (int status : {200, 204, 404, 500, 302}) {
    far_.SetStatus(status);
    EXPECT_FALSE(AppTestPeer::VerifyTunnel(app, api::testing::kBackground)) << status;
  }
  // The status alone decides: these two are read as the engine's own reply for a server it could
  // not reach, whoever sent them.
  for (int status : {502, 504}) {
    far_.SetStatus(status);
    base::Error err = AppTestPeer::VerifyTunnel(app, api::testing::kBackground);
    EXPECT_EQ(err.text(), base::Format("туннель поднялся, но не пропускает трафик: проверка связности: ядро ответило "
                                       "%d вместо сервера",
                                       {status}));
    EXPECT_TRUE(err.cause()) << "the last probe's error is wrapped";
  }
}

// With nothing to probe through, only a running tunnel is taken as proven: a stopped engine and
// the quarantine carry no traffic.
TEST_F(ConnectTest, NothingToProbeThroughProvesOnlyARunningTunnel) {
  struct Case {
    const char* name;
    bool running;
    bool blocking;
    bool proven;
  };
  const Case cases[] = {
      {"a tunnel without a probe inbound", true, false, true},
      {"a stopped engine", false, false, false},
      {"the quarantine", true, true, false},
  };
  // No test step calls ProbeThrough, so VerifyTunnel has only the engine's state to go by. The
  // quarantine row reports running as well, and blocking is what tells it from a tunnel.
  App& app = Ready(OneLevel(), Fast());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->SetRunning(c.running, 1s, c.blocking);
    const base::Error err = AppTestPeer::VerifyTunnel(app, api::testing::kBackground);
    EXPECT_EQ(!err, c.proven) << err.text();
    if (!c.proven) {
      EXPECT_EQ(err.text(), "туннель не запущен");
    }
  }
}

// The fake engine, except that the tunnel of the levels named is gone as soon as its start has
// returned: it died at once, or something stopped it before the proof.
class GoneAfterStart final : public tunnel {
 public:
  GoneAfterStart(std::shared_ptr<testing::FakeTunnel> engine, std::vector<int64_t> levels)
      : engine_(std::move(engine)), levels_(std::move(levels)) {}

  base::Error Start(const base::Context& ctx, const StartOptions& options) override {
    base::Error err = engine_->Start(ctx, options);
    // Only a successful start is undone, and its success is still returned. Connect therefore sees
    // a level that started and learns from verifyTunnel that the engine is gone.
    if (!err && std::ranges::find(levels_, options.Level.Level) != levels_.end()) engine_->Stop();
    return err;
  }
  // From here on each call goes straight to the fake, so its state and its record of starts stay
  // the ones the test reads.
  api::Level ActiveLevel() const override { return engine_->ActiveLevel(); }
  bool Blocking() const override { return engine_->Blocking(); }
  std::optional<base::http::Client> ProbeClient(base::Duration timeout) const override {
    return engine_->ProbeClient(timeout);
  }
  bool Running() const override { return engine_->Running(); }
  base::Error StartBlocking(const StartOptions& options) override { return engine_->StartBlocking(options); }
  void Stop() override { engine_->Stop(); }
  base::Result<app::Traffic> Traffic(const base::Context& ctx) const override { return engine_->Traffic(ctx); }
  base::Duration Uptime() const override { return engine_->Uptime(); }

 private:
  // Shared with the fixture, whose engine_ is the same object.
  std::shared_ptr<testing::FakeTunnel> engine_;
  std::vector<int64_t> levels_;
};

// Level 1 starts, but its engine is gone before the proof: it is never published as connected,
// and level 2 is tried.
TEST_F(ConnectTest, ALevelWhoseEngineStoppedBeforeTheProofFails) {
  engine_->OnStart([](const StartOptions&) { return base::Error(); });
  GiveSession();
  AnswerConnect(AllocationJSON("de-fra", {LevelValue(1, "vless", "127.0.0.1:9", kUUID),
                                          LevelValue(2, "vless", "127.0.0.1:9", kUUID)}));
  // Built directly rather than through Ready, which has no way to pass an engine of the test's
  // own.
  App& app = Build(Fast(), std::make_shared<GoneAfterStart>(engine_, std::vector<int64_t>{1}));
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  // Level 1 is listed although it was stopped at once, because the fake records the start before
  // the wrapper stops it.
  EXPECT_EQ(engine_->Starts(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(app.State().Level, 2);
  app.Disconnect(api::testing::kBackground, "user");

  // With the only level gone before its proof, the attempt fails and says why.
  backend_.Reply("POST", "/v1/transport/session/allocate", 200,
                 AllocationJSON("de-fra", {LevelValue(1, "vless", "127.0.0.1:9", kUUID)}));
  base::Error err = app.Connect(api::testing::kBackground);
  ASSERT_NE(err.As<ConnectFailure>(), nullptr) << err.text();
  // The text is the one for an engine that is not running, so the level failed on its state and
  // not on a probe's answer.
  EXPECT_EQ(err.As<ConnectFailure>()->Attempts, (std::vector<std::string>{"уровень 1: туннель не запущен"}));
  EXPECT_EQ(app.State().Status, Status::kIdle);
}

TEST_F(ConnectTest, NoBackendHostLeavesOnlyThePublicTarget) {
  // A client with no host has no health address to offer. It has to be replaced before Build,
  // which hands it to the App.
  client_ = api::testing::NewClient({});
  App& app = Build(Fast());
  EXPECT_EQ(AppTestPeer::ProbeTargets(app), (std::vector<std::string>{"http://127.0.0.1:9/generate_204"}));
}

TEST_F(ConnectTest, ConnectWhileConnectedOnlyRepublishes) {
  engine_->OnStart([](const StartOptions&) { return base::Error(); });
  App& app = Ready(OneLevel(), Fast());
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  // Puts a foreign status over a live tunnel. The second Connect must replace all of it, message
  // and code included, without touching the engine.
  AppTestPeer::SetStatusDetailed(app, Status::kIdle, "что-то", "", "x");
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kConnected);
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  // Counted over both calls: the one start and the one allocation come from the first.
  EXPECT_EQ(engine_->Starts().size(), 1u);
  EXPECT_EQ(backend_.Count("POST", "/v1/transport/session/allocate"), 1);
  app.Disconnect(api::testing::kBackground, "user");
}

TEST_F(ConnectTest, AttemptsNeverOverlap) {
  std::atomic<int> inFlight = 0;
  std::atomic<int> most = 0;
  engine_->OnStart([&](const StartOptions&) {
    // Raised before the sleep and lowered after it, so a second start inside those 30 ms would
    // push the maximum to 2.
    most = std::max(most.load(), ++inFlight);
    std::this_thread::sleep_for(30ms);
    --inFlight;
    return base::Error();
  });
  App& app = Ready(OneLevel(), Fast());
  std::vector<std::thread> callers;
  // All three calls succeed. One brings the tunnel up while the others wait on connectMu_, then
  // return early because the engine is running.
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_FALSE(app.Connect(api::testing::kBackground)); });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(engine_->Starts().size(), 1u) << "the later attempts find the tunnel up";
  EXPECT_EQ(app.State().Status, Status::kConnected);
  app.Disconnect(api::testing::kBackground, "user");
}

// A disconnect while level 1 is starting: the attempt stops before level 2 and the person sees a
// plain "idle".
TEST_F(ConnectTest, DisconnectDuringAnAttemptCancelsItBeforeTheNextLevel) {
  // The callback is installed before the App exists, so it reaches the App through this pointer,
  // which is filled in before Connect can trigger a start.
  std::atomic<App*> target = nullptr;
  std::thread disconnecting;
  engine_->OnStart([&](const StartOptions&) {
    App& app = *target.load();
    const int64_t generation = AppTestPeer::ConnectGeneration(app);
    // Needs its own thread: the attempt holds connectMu_ while this callback runs, and a teardown
    // has to wait for its turn.
    disconnecting = std::thread([&app] { app.Disconnect(api::testing::kBackground, "user"); });
    // The disconnect has bumped the generation and is about to cancel the attempt.
    EXPECT_TRUE(Eventually([&] { return AppTestPeer::ConnectGeneration(app) > generation; }));
    // Covers the gap between the new generation and the cancel itself, so that the context has
    // ended by the time level 1 reports its failure.
    std::this_thread::sleep_for(20ms);
    return base::Error::New("vpn: ядро не запустилось");
  });
  App& app = Ready(AllocationJSON("de-fra", {LevelValue(1, "vless", "127.0.0.1:9", kUUID),
                                             LevelValue(2, "vless", "127.0.0.1:9", kUUID)}),
                   Fast());
  target = &app;
  base::Error err = app.Connect(api::testing::kBackground);
  // Joined before the state is read, because the disconnect publishes its status after the attempt
  // and its thread still uses app.
  disconnecting.join();
  // Level 1 failed by itself, yet the error is the cancellation and not a ConnectFailure:
  // startBestLevel checks the context before it would start level 2.
  EXPECT_TRUE(err.Is(base::kCanceled)) << err.text();
  EXPECT_EQ(engine_->Starts(), (std::vector<int64_t>{1}));
  const State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, "") << "the disconnect's own status comes last";
  EXPECT_FALSE(engine_->Running());
  EXPECT_EQ(state.ErrorCode, "");
}

}  // namespace
}  // namespace vantrel::app
