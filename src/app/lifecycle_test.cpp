// The connection lifecycle over the real engine stand-in, a development exit node and a loopback backend.
//
// Proxy variables of the environment are cleared for every test by the loopback backend's library
// (api/test_backend.cpp), so nothing here leaves the machine.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/connect_errors.h"
#include "app/test_support.h"
#include "base/files.h"
#include "base/text.h"
#include "devnet/proxy.h"
#include "vpn/engine.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AllocationJSON;
using testing::Body;
using testing::ErrorJSON;
using testing::LevelValue;
using testing::ReportedUsage;
using testing::RequestsTo;
using testing::StatusHistory;
using testing::Step;
using testing::UsageJSON;

const char* const kUUID = "0b7e5e0a-1f4c-4c3e-9a55-3d1c2b7f9e10";
const char* const kWrongUUID = "11111111-2222-3333-4444-555555555555";
const char* const kHysteriaPassword = "hy-pass";
const char* const kRegion = "eu-1";
const char* const kUsageRoute = "/v1/usage/report";
const std::string kConnectFailureSentence =
    "Не удалось подключиться ни к одному серверу. Проверьте интернет и попробуйте ещё раз.";
const std::string kConnectionLost = "Соединение потеряно. Восстанавливаем…";
const std::string kNoTraffic =
    "туннель поднялся, но не пропускает трафик: проверка связности: ядро ответило 502 вместо сервера";
constexpr int64_t kUploadBytes = 20000;
// Generous: the sanitizer builds on two busy cores are slow; a passing test waits far less.
constexpr base::Duration kPatience = 30s;

// Polls `done` until it holds or `patience` has passed.
bool WaitFor(const std::function<bool()>& done) { return testing::Eventually(done, kPatience); }

// Living children of this process that run the engine stand-in.
std::vector<pid_t> StandinChildren() {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    base::Result<std::string> stat = base::ReadFile((entry.path() / "stat").string());
    if (!stat.ok()) continue;
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat->size()) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && stat->substr(open + 1, close - open - 1) == "engine-standin") {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// The real engine, noting which starts the App asked of it. A test may also run a step of its own
// just before a quarantine start reaches the engine, to hold that start at a chosen moment.
class RecordingEngine final : public tunnel {
 public:
  explicit RecordingEngine(vpn::EngineOptions options) : engine_(std::move(options)) {}

  api::Level ActiveLevel() const override { return engine_.ActiveLevel(); }
  bool Blocking() const override { return engine_.Blocking(); }
  std::optional<base::http::Client> ProbeClient(base::Duration timeout) const override {
    return engine_.ProbeClient(timeout);
  }
  bool Running() const override { return engine_.Running(); }
  base::Error Start(const base::Context& ctx, const StartOptions& options) override {
    {
      std::lock_guard lock(mu_);
      starts_.push_back(options.Level.Level);
    }
    return engine_.Start(ctx, options);
  }
  base::Error StartBlocking(const StartOptions& options) override {
    std::function<void()> before;
    {
      std::lock_guard lock(mu_);
      before = beforeBlocking_;
    }
    if (before) before();
    ++blockingStarts_;
    return engine_.StartBlocking(options);
  }
  void Stop() override { engine_.Stop(); }
  base::Result<app::Traffic> Traffic(const base::Context& ctx) const override { return engine_.Traffic(ctx); }
  base::Duration Uptime() const override { return engine_.Uptime(); }

  // Level numbers of the tunnel starts, in order.
  std::vector<int64_t> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int BlockingStarts() const { return blockingStarts_.load(); }
  void BeforeBlocking(std::function<void()> step) {
    std::lock_guard lock(mu_);
    beforeBlocking_ = std::move(step);
  }

 private:
  vpn::Engine engine_;
  mutable std::mutex mu_;
  std::vector<int64_t> starts_;           // mu_
  std::function<void()> beforeBlocking_;  // mu_
  std::atomic<int> blockingStarts_{0};
};

class LifecycleTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    exit_ = StartExitNode(0);
    ASSERT_NE(exit_, nullptr);
    vpn::EngineOptions options;
    options.executable = ENGINE_STANDIN;
    options.documents_dir = dir_.path() + "/engine";
    fs::create_directories(options.documents_dir);
    options.start_timeout = 20s;
    options.quarantine_settle = 100ms;
    options.poll_interval = 10ms;
    options.echo_output = false;
    standin_ = std::make_shared<RecordingEngine>(std::move(options));
  }

  void TearDown() override {
    AppTest::TearDown();  // the App first: its tasks use the engine and the backend
    standin_.reset();
    if (exit_) exit_->Stop();
  }

  // The development exit node on `port` (0: any free one), taking the credentials of kUUID and
  // kHysteriaPassword.
  static std::unique_ptr<devnet::Proxy> StartExitNode(int port) {
    devnet::ProxyOptions options;
    options.port = port;
    options.users = {{"vless", kUUID}, {"hysteria2", kHysteriaPassword}};
    base::Result<std::unique_ptr<devnet::Proxy>> node = devnet::Proxy::Start(std::move(options));
    EXPECT_TRUE(node.ok()) << node.error().text();
    return node.ok() ? std::move(node).value() : nullptr;
  }

  // Short periods throughout; every probe target is the loopback backend.
  Options FastOptions() const {
    Options options;
    options.elevated = true;
    options.connectivityCheckURL = backend_.Url() + "/generate_204";
    options.connectTimeout = 20s;
    options.probeTimeout = 3s;
    options.probePause = 50ms;
    options.reportInterval = 200ms;
    options.sampleInterval = 50ms;
    options.healthTick = 150ms;
    options.reconnectPauses = {200ms};
    options.eventTimeout = 3s;
    options.reportFlushTimeout = 3s;
    options.lostReportFlushTimeout = 1s;
    return options;
  }

  base::json::Value GoodLevel(int64_t level) const { return LevelValue(level, "vless", exit_->address(), kUUID); }

  // A session and a backend that allocates one good level, number 1.
  void AnswerGoodLevel() {
    GiveSession();
    AnswerConnect(AllocationJSON(kRegion, {GoodLevel(1)}));
  }

  // The App over the real engine, connected (checked by the caller through its status).
  App& Connected(Options options) {
    App& app = Build(std::move(options), standin_);
    const base::Error err = app.Connect(base::Context::Background());
    EXPECT_FALSE(err) << err.text();
    return app;
  }

  // Sends `bytes` up through the running tunnel to the backend.
  void SendThroughTunnel(int64_t bytes) {
    std::optional<base::http::Client> client = standin_->ProbeClient(5s);
    ASSERT_TRUE(client.has_value());
    base::http::Request request;
    request.method = "POST";
    request.url = backend_.Url() + "/upload";
    request.body = std::string(static_cast<size_t>(bytes), 'x');
    base::Result<base::http::Response> answer = client->Do(base::Context::Background(), request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, 404);  // the backend's own answer, through the exit node
  }


  // The telemetry events of `type` the backend received, in order.
  std::vector<base::json::Value> Events(const std::string& type) const {
    std::vector<base::json::Value> events;
    for (const api::testing::Seen& seen : RequestsTo(backend_, "POST", "/api/vpn/event")) {
      base::json::Value event = Body(seen);
      if (event["event_type"] == type) events.push_back(std::move(event));
    }
    return events;
  }

  std::unique_ptr<devnet::Proxy> exit_;
  std::shared_ptr<RecordingEngine> standin_;
};

std::set<std::string> KeysOf(const base::json::Value& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

TEST_F(LifecycleTest, ConnectTriesLevelsInOrderAndKeepsTheFirstThatCarriesTraffic) {
  GiveSession();
  // Level 1 is a transport the engine cannot run; level 2 is refused by the exit node.
  AnswerConnect(AllocationJSON(kRegion, {GoodLevel(3), LevelValue(1, "vmess", exit_->address(), kUUID),
                                         LevelValue(2, "vless", exit_->address(), kWrongUUID)}));
  const Options options = FastOptions();
  App& app = Build(options, standin_);
  StatusHistory history(app);

  const base::Clock::time_point started = base::Clock::now();
  const base::Error err = app.Connect(base::Context::Background());
  const base::Duration took = base::Clock::now() - started;
  ASSERT_FALSE(err) << err.text();

  EXPECT_EQ(history.steps(), (std::vector<Step>{{Status::kIdle, "", ""},
                                                 {Status::kConnecting, "", ""},
                                                 {Status::kConnected, "", ""}}));
  const app::State state = app.State();
  EXPECT_EQ(state.Level, 3);
  EXPECT_EQ(state.Transport, "vless");
  EXPECT_EQ(state.RegionID, kRegion);
  EXPECT_EQ(state.Details, "");
  EXPECT_FALSE(state.Reconnecting);

  EXPECT_EQ(standin_->Starts(), (std::vector<int64_t>{2, 3}));  // level 1 never reached the engine
  EXPECT_TRUE(standin_->Running());
  EXPECT_FALSE(standin_->Blocking());
  EXPECT_EQ(StandinChildren().size(), 1u);
  // Level 3's proof went through the exit node to the backend's health address.
  EXPECT_GE(exit_->carried(), 1);
  EXPECT_GE(backend_.Count("GET", "/healthz"), 1);
  const std::vector<api::testing::Seen> allocations = RequestsTo(backend_, "POST", "/v1/transport/session/allocate");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(Body(allocations[0])["device_id"], "device-1");

  ASSERT_TRUE(WaitFor([&] { return !Events("connect").empty(); }));
  const std::vector<base::json::Value> connects = Events("connect");
  ASSERT_EQ(connects.size(), 1u);
  const base::json::Value& event = connects[0];
  EXPECT_EQ(KeysOf(event), (std::set<std::string>{"connect_time_ms", "event_type", "level", "region"})) << event.dump();
  EXPECT_EQ(event["level"], 3);
  EXPECT_EQ(event["region"], kRegion);
  // The time covers level 2's failed proof, with its pause between two passes, and no more than
  // the whole call.
  const int64_t connectMs = event["connect_time_ms"].get<int64_t>();
  EXPECT_GE(connectMs, std::chrono::duration_cast<std::chrono::milliseconds>(options.probePause).count());
  EXPECT_LE(connectMs, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

TEST_F(LifecycleTest, EveryLevelFailingLeavesIdleWithEachAttemptInOrder) {
  GiveSession();
  const std::string node = exit_->address();
  AnswerConnect(AllocationJSON(kRegion, {LevelValue(2, "vless", node, kWrongUUID), LevelValue(4, "vless", node, "not-a-uuid"),
                                         LevelValue(1, "vmess", node, kUUID),
                                         LevelValue(3, "hysteria2", node, "wrong-password")}));
  App& app = Build(FastOptions(), standin_);
  StatusHistory history(app);

  const base::Error err = app.Connect(base::Context::Background());
  ASSERT_TRUE(err);
  const auto* failure = err.As<ConnectFailure>();
  ASSERT_NE(failure, nullptr) << err.text();
  ASSERT_EQ(failure->Attempts.size(), 4u) << err.text();
  EXPECT_EQ(failure->Attempts[0], "vpn: уровень 1 не поддерживается: транспорт vmess");
  EXPECT_EQ(failure->Attempts[1], "уровень 2: " + kNoTraffic);
  EXPECT_EQ(failure->Attempts[2], "уровень 3: " + kNoTraffic);
  // The engine itself refused level 4's document; the rest of the line names that document's path.
  EXPECT_EQ(failure->Attempts[3].rfind("уровень 4: vpn: конфигурация не принята ядром: ", 0), 0u) << failure->Attempts[3];

  const app::State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, kConnectFailureSentence);
  EXPECT_EQ(state.Details, base::Join(failure->Attempts, "; "));
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_EQ(state.Level, 0);
  EXPECT_EQ(state.Transport, "");
  EXPECT_EQ(history.steps(), (std::vector<Step>{{Status::kIdle, "", ""},
                                                 {Status::kConnecting, "", ""},
                                                 {Status::kIdle, "", kConnectFailureSentence}}));

  EXPECT_EQ(standin_->Starts(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_FALSE(standin_->Running());
  EXPECT_TRUE(StandinChildren().empty());
  EXPECT_EQ(exit_->carried(), 0);
  EXPECT_EQ(backend_.Count("GET", "/healthz"), 0);
  AppTestPeer::Settle(app);  // nothing runs: no event can be on its way
  EXPECT_TRUE(Events("connect").empty());
  EXPECT_EQ(backend_.Count("POST", kUsageRoute), 0);
}

TEST_F(LifecycleTest, DisconnectWhileConnectingStopsBeforeTheNextLevel) {
  GiveSession();
  AnswerConnect(AllocationJSON(kRegion, {LevelValue(1, "vless", exit_->address(), kWrongUUID), GoodLevel(2)}));
  Options options = FastOptions();
  options.probePause = 20s;  // level 1's proof waits here when the person disconnects
  App& app = Build(options, standin_);
  StatusHistory history(app);
  base::Error connectErr;
  std::thread attempt([&] { connectErr = app.Connect(base::Context::Background()); });
  EXPECT_TRUE(WaitFor([&] { return standin_->Running(); }));

  const base::Clock::time_point started = base::Clock::now();
  app.Disconnect(base::Context::Background(), "user");
  EXPECT_LT(base::Clock::now() - started, 10s);
  attempt.join();

  EXPECT_TRUE(connectErr);
  EXPECT_EQ(standin_->Starts(), (std::vector<int64_t>{1}));
  EXPECT_FALSE(standin_->Running());
  EXPECT_TRUE(StandinChildren().empty());
  const app::State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_EQ(state.Level, 0);
  EXPECT_TRUE(history.Passed({{Status::kConnecting, "", ""}, {Status::kIdle, "", ""}})) << history;
  AppTestPeer::Settle(app);
  EXPECT_TRUE(Events("connect").empty());
  EXPECT_TRUE(Events("disconnect").empty());  // no level ran and no byte moved
}

TEST_F(LifecycleTest, SessionReportsItsTrafficAndTheDisconnectReportsTheSession) {
  AnswerGoodLevel();
  // Only what this test sends moves: a batch of kUploadBytes goes out at once, a smaller one waits
  // for the teardown, and no report is under way when the session ends.
  Options options = FastOptions();
  options.healthTick = 1h;
  options.reportInterval = 1h;
  options.reportByteCeiling = kUploadBytes;
  // The report's answer is the only source of quota figures: their arrival says the report is done.
  constexpr int64_t kLimit = int64_t{1} << 40;
  backend_.Reply("GET", "/v1/free-access/state", 503, ErrorJSON("unavailable", "quota store down"));
  backend_.Reply("POST", kUsageRoute, 200, UsageJSON(1, kLimit));
  App& app = Connected(options);
  ASSERT_EQ(app.State().Status, Status::kConnected);
  StatusHistory history(app);

  SendThroughTunnel(kUploadBytes);
  ASSERT_TRUE(WaitFor([&] { return app.State().QuotaTotal == kLimit; })) << ReportedUsage(backend_).Up;
  const std::vector<api::testing::Seen> duringSession = RequestsTo(backend_, "POST", kUsageRoute);
  ASSERT_EQ(duringSession.size(), 1u);
  const base::json::Value report = Body(duringSession[0]);
  EXPECT_EQ(report["device_id"], "device-1");
  EXPECT_EQ(report["region_id"], kRegion);
  EXPECT_GE(report["bytes_up"].get<int64_t>(), kUploadBytes);
  EXPECT_GT(report["bytes_down"].get<int64_t>(), 0);
  EXPECT_GE(app.State().SessionUp, kUploadBytes);

  constexpr int64_t kTailBytes = 5000;
  SendThroughTunnel(kTailBytes);  // below the ceiling: it goes with the teardown
  // A whole second of uptime, so that the session's duration cannot pass for zero.
  ASSERT_TRUE(WaitFor([&] { return app.State().UptimeSecs >= 1; }));
  const base::Result<app::Traffic> counted = standin_->Traffic(base::Context::Background());
  ASSERT_TRUE(counted.ok()) << counted.error().text();

  app.Disconnect(base::Context::Background(), "user");

  const app::State ended = app.State();
  EXPECT_EQ(ended.Status, Status::kIdle);
  EXPECT_EQ(ended.Message, "");
  EXPECT_EQ(ended.ErrorCode, "");
  EXPECT_EQ(ended.Level, 0);
  EXPECT_TRUE(history.Passed({{Status::kConnected, "", ""}, {Status::kDisconnecting, "", ""}, {Status::kIdle, "", ""}}))
      << history;
  // The teardown sent the rest: the backend took every byte of the session once, and nothing is
  // left over.
  const std::vector<api::testing::Seen> reports = RequestsTo(backend_, "POST", kUsageRoute);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GE(Body(reports[1])["bytes_up"].get<int64_t>(), kTailBytes);
  const quota::Counters reported = ReportedUsage(backend_);
  EXPECT_EQ(reported.Up, ended.SessionUp);
  EXPECT_EQ(reported.Down, ended.SessionDown);
  EXPECT_GE(ended.SessionUp, counted->Up);
  EXPECT_GE(ended.SessionDown, counted->Down);
  EXPECT_EQ(store_->State().UnsentBytesUp, 0);
  EXPECT_EQ(store_->State().UnsentBytesDown, 0);
  EXPECT_FALSE(standin_->Running());
  EXPECT_TRUE(StandinChildren().empty());

  ASSERT_TRUE(WaitFor([&] { return !Events("disconnect").empty(); }));
  const std::vector<base::json::Value> disconnects = Events("disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  const base::json::Value& event = disconnects[0];
  EXPECT_EQ(KeysOf(event), (std::set<std::string>{"bytes_downloaded", "bytes_uploaded", "disconnect_reason", "event_type",
                                                  "level", "region", "session_duration_sec"}))
      << event.dump();
  EXPECT_EQ(event["disconnect_reason"], "user");
  EXPECT_EQ(event["level"], 1);
  EXPECT_EQ(event["region"], kRegion);
  EXPECT_GE(event["session_duration_sec"].get<int64_t>(), 1);
  EXPECT_EQ(event["bytes_uploaded"], ended.SessionUp);
  EXPECT_EQ(event["bytes_downloaded"], ended.SessionDown);
}

// A usage report still on its way when the session ends is not sent a second time: the backend
// would count those bytes twice against the quota.
TEST_F(LifecycleTest, ReportUnderWayWhenTheSessionEndsCountsOnce) {
  AnswerGoodLevel();
  // The backend takes its time with the first report; the teardown comes meanwhile. It answers well
  // within the teardown's limit for the last report.
  auto reached = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", kUsageRoute, [reached](const net::Request& req, net::Response& res) {
    reached->Open();
    (void)req.ctx.SleepFor(1s);
    res.SetBody(UsageJSON(0, 0), "application/json");
  });
  Options options = FastOptions();
  options.healthTick = 1h;  // only the connection's own proof and this test's bytes move
  App& app = Connected(options);
  ASSERT_EQ(app.State().Status, Status::kConnected);
  SendThroughTunnel(kUploadBytes);
  ASSERT_TRUE(reached->Wait());

  app.Disconnect(base::Context::Background(), "user");

  const app::State ended = app.State();
  const quota::Counters reported = ReportedUsage(backend_);
  EXPECT_EQ(reported.Up, ended.SessionUp) << RequestsTo(backend_, "POST", kUsageRoute).size() << " reports";
  EXPECT_EQ(reported.Down, ended.SessionDown);
}

// How the usage route fails during the first session.
struct UsageCase {
  const char* name;
  bool hang;  // it never answers; otherwise it answers 503
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class LifecycleUsageTest : public LifecycleTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(LifecycleUsageTest, UnsentUsageOutlivesTheSessionAndARestart) {
  const UsageCase& c = GetParam();
  AnswerGoodLevel();
  Options options = FastOptions();
  auto gate = std::make_shared<api::testing::Gate>();
  if (c.hang) {
    options.reportInterval = 1h;  // the teardown's report is the only one
    options.reportFlushTimeout = 300ms;
    backend_.Handle("POST", kUsageRoute, [gate](const net::Request& req, net::Response& res) {
      (void)gate->Wait(req.ctx);
      res.status = 503;
    });
  } else {
    backend_.Reply("POST", kUsageRoute, 503, ErrorJSON("unavailable", "usage store down"));
  }
  App& app = Connected(options);
  ASSERT_EQ(app.State().Status, Status::kConnected);
  SendThroughTunnel(kUploadBytes);
  if (!c.hang) {
    // A refused report is on disk at once: not even a crash of the client loses it.
    ASSERT_TRUE(WaitFor([&] { return store_->State().UnsentBytesUp >= kUploadBytes; }));
  }

  const base::Clock::time_point started = base::Clock::now();
  app.Disconnect(base::Context::Background(), "user");
  EXPECT_LT(base::Clock::now() - started, 10s);
  const app::State ended = app.State();
  const quota::Counters unsent{store_->State().UnsentBytesUp, store_->State().UnsentBytesDown};
  EXPECT_GE(unsent.Up, kUploadBytes);
  EXPECT_EQ(unsent, (quota::Counters{ended.SessionUp, ended.SessionDown}));
  EXPECT_EQ(AppTestPeer::Backlog(app), unsent);

  // The client quits and starts again over the same settings and session, with a backend that
  // takes usage again.
  app_.reset();
  gate->Open();
  backend_.Reply("POST", kUsageRoute, 200, UsageJSON(0, 0));
  const size_t earlier = RequestsTo(backend_, "POST", kUsageRoute).size();
  App& restarted = Connected(FastOptions());
  ASSERT_EQ(restarted.State().Status, Status::kConnected);
  ASSERT_TRUE(WaitFor([&] { return RequestsTo(backend_, "POST", kUsageRoute).size() > earlier; }));
  const base::json::Value first = Body(RequestsTo(backend_, "POST", kUsageRoute)[earlier]);
  EXPECT_GE(first["bytes_up"].get<int64_t>(), unsent.Up) << first.dump();
  EXPECT_GE(first["bytes_down"].get<int64_t>(), unsent.Down) << first.dump();
  EXPECT_TRUE(WaitFor([&] {
    const store::State saved = store_->State();
    return saved.UnsentBytesUp == 0 && saved.UnsentBytesDown == 0;
  }));

  restarted.Disconnect(base::Context::Background(), "user");
  EXPECT_EQ(store_->State().UnsentBytesUp, 0);
  EXPECT_EQ(store_->State().UnsentBytesDown, 0);
  EXPECT_EQ(AppTestPeer::Backlog(restarted), (quota::Counters{}));
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, LifecycleUsageTest,
                         ::testing::Values(UsageCase{"refused_with_503", false}, UsageCase{"never_answered", true}),
                         [](const ::testing::TestParamInfo<UsageCase>& entry) { return std::string(entry.param.name); });

// How traffic is treated while a lost tunnel is being reconnected.
struct LossCase {
  const char* name;
  std::optional<bool> blockOnDrop;  // the person's setting; absent: never chosen
  base::Duration quarantineDeadline;
  bool held;           // the quarantine holds traffic while the later passes wait
  std::string suffix;  // of the later passes' texts
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class LifecycleLossTest : public LifecycleTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LifecycleLossTest, LostPathIsReconnectedWhenItReturns) {
  const LossCase& c = GetParam();
  ASSERT_FALSE(store_->Update([&](store::State& saved) { saved.BlockOnDrop = c.blockOnDrop; }));
  AnswerGoodLevel();
  Options options = FastOptions();
  options.quarantineDeadline = c.quarantineDeadline;
  App& app = Connected(options);
  ASSERT_EQ(app.State().Status, Status::kConnected);
  StatusHistory history(app);

  const int port = exit_->port();
  exit_->Stop();  // the way to the server is gone: every probe through the tunnel gets the engine's 502

  // Two failed health checks declare the loss; the passes retry with their pauses.
  const std::string laterPass = kConnectionLost + " (попытка ";
  ASSERT_TRUE(WaitFor([&] {
    const app::State state = app.State();
    return state.Reconnecting && state.Message.rfind(laterPass, 0) == 0 && state.Message.ends_with(c.suffix) &&
           standin_->Blocking() == c.held && (c.held || !standin_->Running());
  })) << history;
  const app::State waiting = app.State();
  EXPECT_EQ(waiting.Status, Status::kConnecting);
  EXPECT_EQ(waiting.ErrorCode, "reconnecting");
  EXPECT_EQ(waiting.Level, 0);
  EXPECT_EQ(waiting.UptimeSecs, 0);
  const int quarantinesWhileWaiting = standin_->BlockingStarts();
  if (!c.blockOnDrop.value_or(true)) {
    EXPECT_EQ(quarantinesWhileWaiting, 0);
  }

  exit_ = StartExitNode(port);  // the way comes back
  ASSERT_NE(exit_, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    const app::State state = app.State();
    return state.Status == Status::kConnected && !state.Reconnecting;
  })) << history;

  const app::State back = app.State();
  EXPECT_EQ(back.Level, 1);
  EXPECT_EQ(back.Message, "");
  EXPECT_EQ(back.ErrorCode, "");
  EXPECT_TRUE(standin_->Running());
  EXPECT_FALSE(standin_->Blocking());
  EXPECT_EQ(StandinChildren().size(), 1u);
  const AppTestPeer::Quarantine flags = AppTestPeer::QuarantineFlags(app);
  EXPECT_FALSE(flags.wanted || flags.open || flags.released);
  if (c.held) {
    EXPECT_GE(quarantinesWhileWaiting, 1);
  } else {
    EXPECT_EQ(standin_->BlockingStarts(), quarantinesWhileWaiting);  // no pass held traffic again
  }
  EXPECT_TRUE(history.Passed({
      {Status::kConnected, "", ""},
      {Status::kDisconnecting, "", ""},
      {Status::kIdle, "tunnel_lost", kConnectionLost},
      {Status::kConnecting, "reconnecting", kConnectionLost},
      {Status::kConnecting, "", ""},
      {Status::kIdle, "", kConnectFailureSentence},
      {Status::kConnecting, "reconnecting", kConnectionLost + " (попытка 2)" + c.suffix},
      {Status::kConnected, "", ""},
  })) << history;

  ASSERT_TRUE(WaitFor([&] { return !Events("disconnect").empty() && Events("connect").size() >= 2; }));
  const base::json::Value lost = Events("disconnect")[0];
  EXPECT_EQ(lost["disconnect_reason"], "tunnel_lost");
  EXPECT_EQ(lost["error_message"], "tunnel_lost");
  EXPECT_EQ(lost["level"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, LifecycleLossTest,
    ::testing::Values(LossCase{"quarantine_held", std::nullopt, 30s, true, ""},
                      LossCase{"block_on_drop_off", false, 30s, false, ""},
                      // The first failed attempt is past the deadline: the quarantine is lifted then.
                      LossCase{"quarantine_lifted_after_the_deadline", std::nullopt, 1ms, false,
                               " Трафик разблокирован: связь не вернулась, и компьютер не должен остаться без интернета."}),
    [](const ::testing::TestParamInfo<LossCase>& entry) { return std::string(entry.param.name); });

// A probe that finds the dead tunnel only after the health watch declared the loss must not declare
// it again: the reconnection that runs by then, and its quarantine, are left alone.
TEST_F(LifecycleTest, LateProbeOfALostTunnelLeavesTheReconnectionAndItsQuarantineAlone) {
  AnswerGoodLevel();
  Options options = FastOptions();
  options.healthTick = 1h;          // the health watch's verdict comes below, at a chosen moment
  options.reconnectPauses = {30s};  // the loop waits out its first pause, quarantine held
  // The probe's last question, whether a network is there, is where the health watch declares the
  // loss: the probe has found the tunnel dead, and the loss is declared before it acts.
  auto healthWatch = std::make_shared<std::atomic<App*>>(nullptr);
  options.networkUp = [healthWatch](const std::string&) {
    if (App* app = healthWatch->exchange(nullptr)) AppTestPeer::TunnelLost(*app);
    return true;
  };
  App& app = Connected(options);
  ASSERT_EQ(app.State().Status, Status::kConnected);
  StatusHistory history(app);
  healthWatch->store(&app);

  exit_->Stop();
  // As a usage report failing on the network or a change of the system's network starts it.
  AppTestPeer::ProbeNow(app);
  ASSERT_EQ(healthWatch->load(), nullptr) << "the probe never asked whether a network is there";

  EXPECT_TRUE(standin_->Blocking());
  EXPECT_TRUE(AppTestPeer::Reconnecting(app));
  const std::vector<Step> steps = history.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step{Status::kDisconnecting, "", ""}), 1) << history;
}

// What runs when the client quits.
enum class AtQuit {
  kTunnel,
  kLoopInQuarantine,        // a reconnection loop waits out its pause, quarantine held
  kLoopStartingQuarantine,  // the loss's quarantine is being started
};

struct ShutdownCase {
  const char* name;
  AtQuit running;
  int64_t eventLevel;  // of the quit's disconnect event
};

void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

// A quarantine start held at the engine's door until the test lets it in.
struct HeldStart {
  api::testing::Gate reached;
  api::testing::Gate released;
  std::atomic<bool> first{true};
};

class LifecycleShutdownTest : public LifecycleTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(LifecycleShutdownTest, ShutdownLeavesNoEngineAndNoLoop) {
  const ShutdownCase& c = GetParam();
  AnswerGoodLevel();
  Options options = FastOptions();
  options.reconnectPauses = {30s};  // long: the loop is still in its first pause when the client quits
  auto held = std::make_shared<HeldStart>();
  if (c.running == AtQuit::kLoopStartingQuarantine) {
    standin_->BeforeBlocking([held] {
      if (!held->first.exchange(false)) return;
      held->reached.Open();
      (void)held->released.Wait();
    });
  }
  App& app = Connected(options);
  ASSERT_EQ(app.State().Status, Status::kConnected);
  if (c.running != AtQuit::kTunnel) exit_->Stop();
  if (c.running == AtQuit::kLoopInQuarantine) {
    ASSERT_TRUE(WaitFor([&] {
      const app::State state = app.State();
      return state.Reconnecting && state.ErrorCode == "reconnecting" && standin_->Blocking();
    }));
  }
  if (c.running == AtQuit::kLoopStartingQuarantine) {
    ASSERT_TRUE(held->reached.Wait());
  }
  StatusHistory history(app);

  // A quarantine start under way finishes first, and the quit then stops it.
  std::thread releaser;
  if (c.running == AtQuit::kLoopStartingQuarantine) {
    const int64_t generation = AppTestPeer::ConnectGeneration(app);
    releaser = std::thread([&app, held, generation] {
      EXPECT_TRUE(WaitFor([&] { return AppTestPeer::ConnectGeneration(app) > generation; }));
      held->released.Open();
    });
  }
  const base::Clock::time_point started = base::Clock::now();
  app.Shutdown();
  EXPECT_LT(base::Clock::now() - started, 10s);  // the loop's pause does not hold the quit up
  if (releaser.joinable()) releaser.join();

  const auto expectAllStopped = [&] {
    EXPECT_TRUE(StandinChildren().empty());
    EXPECT_FALSE(standin_->Running());
    EXPECT_FALSE(AppTestPeer::Reconnecting(app));
    const app::State state = app.State();
    EXPECT_EQ(state.Status, Status::kIdle);
    EXPECT_EQ(state.Message, "");
    EXPECT_EQ(state.ErrorCode, "");
    EXPECT_FALSE(state.Reconnecting);
    EXPECT_EQ(state.Level, 0);
  };
  expectAllStopped();
  EXPECT_TRUE(history.Passed({{Status::kDisconnecting, "", ""}, {Status::kIdle, "", ""}})) << history;
  // Nothing the App still had under way brings an engine or a loop back.
  AppTestPeer::Settle(app);
  expectAllStopped();

  std::vector<base::json::Value> quits;
  for (base::json::Value& event : Events("disconnect")) {
    if (event["disconnect_reason"] == "shutdown") quits.push_back(std::move(event));
  }
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0]["level"], c.eventLevel);
  EXPECT_EQ(quits[0]["bytes_uploaded"], app.State().SessionUp);  // the session's figures stay after its end
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, LifecycleShutdownTest,
    ::testing::Values(ShutdownCase{"while_connected", AtQuit::kTunnel, 1},
                      // The quarantine runs no level; the lost session's bytes are still told.
                      ShutdownCase{"while_reconnecting_in_quarantine", AtQuit::kLoopInQuarantine, 0},
                      ShutdownCase{"while_the_loss_starts_its_quarantine", AtQuit::kLoopStartingQuarantine, 0}),
    [](const ::testing::TestParamInfo<ShutdownCase>& entry) { return std::string(entry.param.name); });

}  // namespace
}  // namespace vantrel::app
