// The watchers of a connected session and the endings they start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/messages.h"
#include "app/test_support.h"
#include "base/json.h"
#include "net/http_server.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using testing::CaseName;
using testing::EventsOf;
using testing::Body;
using testing::ErrorJSON;
using testing::Eventually;
using testing::FreeAccessJSON;
using testing::RequestsTo;
using testing::UsageJSON;

constexpr const char* kUsagePath = "/v1/usage/report";
constexpr const char* kFreeAccessPath = "/v1/free-access/state";

class WatchTest : public testing::SessionTest {
 protected:
  // Reports every few ticks of a fast sampler; the quota monitor, the health watch and a
  // reconnection stay out of the way unless a test shortens them.
  static Options Quick() {
    Options options;
    options.elevated = true;
    options.reportInterval = 30ms;
    options.sampleInterval = 10ms;
    options.quotaCheckInterval = 1h;
    options.healthTick = 1h;
    options.probeTimeout = 5s;
    options.probePause = 10ms;
    options.reconnectPauses = {1h};
    options.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
    return options;
  }

  App& Connected(Options options = Quick()) { return SessionTest::Connected(std::move(options)); }

  // The session ended as the backend rejected it: signed out, engine stopped, nothing watching.
  void ExpectSignedOut(App& app) {
    ASSERT_TRUE(Eventually([&] { return AppTestPeer::InternalStatus(app) == Status::kSignedOut; }));
    const State state = app.State();
    EXPECT_EQ(state.Message, msg::kSessionInvalid);
    EXPECT_EQ(state.ErrorCode, code::kUnauthorized);
    EXPECT_FALSE(engine_->Running());
    EXPECT_FALSE(AppTestPeer::HasWatchers(app));
  }

  static bool EndedWith(App& app, std::string_view code) {
    return AppTestPeer::InternalStatus(app) != Status::kConnected &&
           AppTestPeer::InternalStatus(app) != Status::kDisconnecting && app.State().ErrorCode == code;
  }
};

TEST_F(WatchTest, ReportsCarryTheSessionsDeviceAndRegion) {
  engine_->SetTraffic({300, 700});
  Connected();

  ASSERT_TRUE(Eventually([&] { return backend_.Count("POST", kUsagePath) >= 1; }));
  const auto reports = RequestsTo(backend_, "POST", kUsagePath);
  const base::json::Value expected{
      {"bytes_up", 300}, {"bytes_down", 700}, {"device_id", "device-1"}, {"region_id", "de-fra"}};
  EXPECT_EQ(Body(reports[0]), expected);
}

// The engine stopped under a connected session and nothing noticed yet when a new connection
// begins (the tray's connect): the old watchers end with their last sample and report before the
// new ones start, and no byte they counted is lost.
TEST_F(WatchTest, ANewConnectionEndsTheWatchersOfASessionWhoseEngineStopped) {
  Options options = Quick();
  options.reportInterval = 1h;  // counted bytes wait for the session's end
  engine_->SetTraffic({300, 700});
  App& app = Connected(options);
  ASSERT_TRUE(Eventually([&] { return app.State().SessionUp == 300; }));

  engine_->SetRunning(false);
  engine_->OnStart([this](const StartOptions&) {
    engine_->SetTraffic({});  // a new engine instance counts from zero
    return base::Error();
  });
  ASSERT_FALSE(app.Connect(api::testing::kBackground));
  EXPECT_EQ(app.State().Status, Status::kConnected);
  EXPECT_EQ(testing::ReportedUsage(backend_), (quota::Counters{300, 700})) << "sent before the new session began";

  engine_->SetTraffic({50, 60});
  ASSERT_TRUE(Eventually([&] { return app.State().SessionUp == 50; }));
  app.Disconnect(api::testing::kBackground, "user");
  EXPECT_EQ(testing::ReportedUsage(backend_), (quota::Counters{350, 760}));
  EXPECT_EQ(AppTestPeer::Backlog(app), quota::Counters{});
}

TEST_F(WatchTest, AReportAnswerWithoutALimitChangesNothing) {
  App& app = Build(Quick());
  api::FreeAccessState quota;
  quota.BaseQuotaBytes = 1000;
  quota.UsedBytes = 100;
  quota.RemainingBytes = 900;
  AppTestPeer::SetQuota(app, quota);
  Subscription sub = app.Subscribe();

  // Even "blocked": without a limit no free quota applies.
  AppTestPeer::ApplyReportedUsage(app, 5000, 0, true);
  AppTestPeer::Settle(app);

  EXPECT_FALSE(sub.signal->TryTake()) << "nothing changed, so nothing is signalled";
  const State state = app.State();
  EXPECT_EQ(state.QuotaTotal, 1000);
  EXPECT_EQ(state.QuotaUsed, 100);
  EXPECT_EQ(state.QuotaLeft, 900);
  EXPECT_EQ(StatusName(state.Status), "idle");
  sub.cancel();
}

struct ReportAnswerCase {
  const char* name;
  bool premium;
  int64_t used;
  int64_t limit;
  bool blocked;
  bool ends;
};

class WatchReportAnswerTest : public WatchTest, public ::testing::WithParamInterface<ReportAnswerCase> {};

// The quota figures come only from the report: the free-quota state stays unreadable throughout.
TEST_P(WatchReportAnswerTest, FreeSessionsEndAndPremiumOnesContinue) {
  const ReportAnswerCase& c = GetParam();
  backend_.Reply("GET", kFreeAccessPath, 503, ErrorJSON("unavailable", "maintenance"));
  backend_.Reply("POST", kUsagePath, 200, UsageJSON(c.used, c.limit, c.blocked));
  engine_->SetTraffic({300, 700});
  App& app = Build(Quick());
  AppTestPeer::SetGates(app, false, true, c.premium);
  ASSERT_FALSE(app.Connect(base::Context::Background()));

  ASSERT_TRUE(Eventually([&] { return app.State().QuotaTotal == c.limit; })) << "the report's figures are published";
  if (c.ends) {
    ASSERT_TRUE(Eventually([&] { return EndedWith(app, code::kFreeQuotaExhausted); }));
  } else {
    // Stopping the reporter waits for the report that brought the figures; the ending it would
    // have started is then in the task group, and Settle runs it.
    app.Disconnect(base::Context::Background(), "user");
  }
  AppTestPeer::Settle(app);

  const State state = app.State();
  EXPECT_EQ(StatusName(state.Status), "idle");
  EXPECT_EQ(state.QuotaTotal, c.limit);
  EXPECT_EQ(state.QuotaUsed, c.used);
  EXPECT_EQ(state.QuotaLeft, c.limit - c.used);
  const auto events = EventsOf(backend_, "disconnect");
  ASSERT_EQ(events.size(), 1u);
  if (c.ends) {
    EXPECT_EQ(state.Message, msg::kFreeQuotaExhausted);
    EXPECT_EQ(state.ErrorCode, code::kFreeQuotaExhausted);
    EXPECT_EQ(events[0]["disconnect_reason"], "quota_exhausted");
  } else {
    EXPECT_EQ(state.Message, "") << "no quota ending ran";
    EXPECT_EQ(state.ErrorCode, "");
    EXPECT_EQ(events[0]["disconnect_reason"], "user");
  }
}

INSTANTIATE_TEST_SUITE_P(WatchAnswers, WatchReportAnswerTest,
                         ::testing::Values(ReportAnswerCase{"FreeUsedUp", false, 1000, 1000, false, true},
                                           ReportAnswerCase{"PremiumUsedUp", true, 1000, 1000, false, false},
                                           ReportAnswerCase{"FreeBlockedWithRoom", false, 100, 1000, true, true},
                                           ReportAnswerCase{"PremiumBlockedWithRoom", true, 100, 1000, true, false},
                                           ReportAnswerCase{"FreeWithRoom", false, 100, 1000, false, false}),
                         CaseName());

// Each report the backend received, with the unsent figures the store held when it arrived.
class UsageLog {
 public:
  struct Entry {
    base::json::Value body;
    quota::Counters unsent;
  };
  void Add(Entry entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  Entry At(size_t index) const {
    std::lock_guard lock(mu_);
    return entries_.at(index);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

struct FailedReportCase {
  const char* name;
  int status;
  const char* body;
  bool kept;  // retried with the next report, and held in the store meanwhile
};

class WatchFailedReportTest : public WatchTest, public ::testing::WithParamInterface<FailedReportCase> {};

TEST_P(WatchFailedReportTest, OnlyARefusalForGoodDropsTheBytes) {
  const FailedReportCase& c = GetParam();
  auto log = std::make_shared<UsageLog>();
  backend_.Handle("POST", kUsagePath, [log, store = store_, c](const net::Request& req, net::Response& res) {
    const store::State saved = store->State();
    base::Result<base::json::Value> body = base::json::Parse(req.body);
    const bool first = log->Count() == 0;
    log->Add({body.ok() ? *body : base::json::Value{}, {saved.UnsentBytesUp, saved.UnsentBytesDown}});
    if (first) {
      res.status = c.status;
      res.SetBody(c.body, "application/json");
    } else {
      res.SetBody(UsageJSON(0, 0), "application/json");
    }
  });
  engine_->SetTraffic({300, 700});
  Connected();

  ASSERT_TRUE(Eventually([&] { return log->Count() >= 1; }));
  // The reporter waits for the first answer: these bytes are counted after it.
  engine_->SetTraffic({305, 707});
  ASSERT_TRUE(Eventually([&] { return log->Count() >= 2; }));

  const UsageLog::Entry second = log->At(1);
  EXPECT_EQ(second.body["bytes_up"], c.kept ? 305 : 5);
  EXPECT_EQ(second.body["bytes_down"], c.kept ? 707 : 7);
  EXPECT_EQ(second.unsent, (c.kept ? quota::Counters{300, 700} : quota::Counters{}))
      << "a retried batch survives a crash in the settings";
}

INSTANTIATE_TEST_SUITE_P(
    WatchFailures, WatchFailedReportTest,
    ::testing::Values(FailedReportCase{"Refused400", 400, R"({"code":"invalid_request","error":"bad region"})", false},
                      FailedReportCase{"Unauthorized401", 401, R"({"error":"token expired"})", true},
                      FailedReportCase{"RateLimited429", 429, R"({"code":"rate_limited","error":"slow down"})", true},
                      // A refusal by something in front of the backend says nothing about the report.
                      FailedReportCase{"ProxyRefusal404", 404, "<html><body>not found</body></html>", true},
                      // No answer of the backend itself: what the core sees of a network failure.
                      FailedReportCase{"NoBackendAnswer", 502, "", true}),
    CaseName());

TEST_F(WatchTest, AReportRejectedWithTheSessionSignsOut) {
  backend_.Reply("POST", kUsagePath, 401, ErrorJSON("unauthorized", "session revoked"));
  backend_.Reply("POST", "/v1/auth/refresh", 401, ErrorJSON("invalid_refresh_token", "refresh token revoked"));
  engine_->SetTraffic({300, 700});
  ExpectSignedOut(Connected());
}

// The far side of the probe proxy, holding every probe until the test opens it.
class HeldProbeEnd {
 public:
  HeldProbeEnd() {
    auto server = net::HttpServer::Listen([gate = gate_, seen = seen_](net::Request& req, net::Response& res) {
      ++*seen;
      gate->Wait(req.ctx);
      res.status = 200;
    });
    EXPECT_TRUE(server.ok()) << server.error().text();
    if (server.ok()) server_ = std::move(server).value();
  }
  void Open() { gate_->Open(); }
  int Seen() const { return seen_->load(); }
  std::string ProxyURL() const { return server_ ? server_->Url() : ""; }

 private:
  const std::shared_ptr<api::testing::Gate> gate_ = std::make_shared<api::testing::Gate>();
  const std::shared_ptr<std::atomic<int>> seen_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<net::HttpServer> server_;
};

// The probe end outlives the App: probes started by the last failed reports still reach it.
class WatchProbeTest : public WatchTest {
 protected:
  HeldProbeEnd probes_;
};

TEST_F(WatchProbeTest, ANetworkFailedReportProbesOnceAtATime) {
  backend_.Reply("POST", kUsagePath, 502, "");
  engine_->SetTraffic({300, 700});
  App& app = Connected();
  engine_->ProbeThrough(probes_.ProxyURL());

  ASSERT_TRUE(Eventually([&] { return probes_.Seen() == 1; })) << "the first failed report probes the tunnel";
  const int reports = backend_.Count("POST", kUsagePath);
  ASSERT_TRUE(Eventually([&] { return backend_.Count("POST", kUsagePath) >= reports + 3; }));
  EXPECT_EQ(probes_.Seen(), 1) << "failures while a probe runs start no second one";

  probes_.Open();
  ASSERT_TRUE(Eventually([&] { return probes_.Seen() >= 2; })) << "after the probe a later failure probes again";
  EXPECT_EQ(StatusName(AppTestPeer::InternalStatus(app)), "connected") << "a tunnel that answers is kept";
}

// The suspend-aware clock of the health watch, read once at the watch's start and once per tick.
// Every reading waits for the test's answer, so between two ticks the test sets what the next check
// meets and how much time passed, and a pending reading proves the previous check is over.
class SteppedClock {
 public:
  base::Duration Read() {
    std::unique_lock lock(mu_);
    const int64_t mine = ++asked_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return closed_ || answered_ >= mine; });
    return now_;
  }
  // Waits until the watch asks for a reading.
  bool AwaitRead(base::Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return asked_ > answered_; });
  }
  // Lets the pending reading through showing `advance` more than the last one.
  void Answer(base::Duration advance) {
    std::lock_guard lock(mu_);
    now_ += advance;
    ++answered_;
    cv_.notify_all();
  }
  // Lets every reading through from now on.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t asked_ = 0;
  int64_t answered_ = 0;
  bool closed_ = false;
  base::Duration now_{};
};

struct HealthCheck {
  base::Duration since;  // since the previous tick, as the suspend-aware clock counts
  int probeStatus;       // 502: the engine could not reach the server
};

class WatchHealthTest : public WatchTest {
 protected:
  void TearDown() override {
    clock_.Close();
    WatchTest::TearDown();
  }

  App& ConnectedWithHealthWatch() {
    Options options = Quick();
    options.healthTick = 10ms;
    options.sinceBoot = [this] { return clock_.Read(); };
    engine_->ProbeThrough(probe_.ProxyURL());
    App& app = Connected(std::move(options));
    EXPECT_TRUE(clock_.AwaitRead()) << "the watch reads the clock when it starts";
    clock_.Answer(0s);
    return app;
  }

  // One tick whose check meets `check`; returns once the watch has taken the tick.
  void Tick(const HealthCheck& check) {
    ASSERT_TRUE(clock_.AwaitRead()) << "the watch waits for its next tick";
    probe_.SetStatus(check.probeStatus);
    clock_.Answer(check.since);
  }

  SteppedClock clock_;
  testing::ProbeEnd probe_;
};

struct HealthCase {
  const char* name;
  std::vector<HealthCheck> checks;
  bool lost;
};

class WatchHealthScriptTest : public WatchHealthTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(WatchHealthScriptTest, TwoFailedChecksInARowLoseTheTunnel) {
  App& app = ConnectedWithHealthWatch();
  for (const HealthCheck& check : GetParam().checks) ASSERT_NO_FATAL_FAILURE(Tick(check));

  if (GetParam().lost) {
    ASSERT_TRUE(Eventually([&] {
      const State state = app.State();
      return state.Reconnecting && state.ErrorCode == code::kReconnecting;
    })) << "a loss starts reconnection";
    EXPECT_GE(engine_->Stops(), 1);
  } else {
    ASSERT_TRUE(clock_.AwaitRead()) << "the watch goes on to its next tick";
    EXPECT_EQ(StatusName(AppTestPeer::InternalStatus(app)), "connected");
    EXPECT_EQ(engine_->Stops(), 0);
    EXPECT_FALSE(app.State().Reconnecting);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WatchScripts, WatchHealthScriptTest,
    ::testing::Values(HealthCase{"GoodCheckRestartsTheCount", {{45s, 502}, {45s, 200}, {45s, 502}}, false},
                      HealthCase{"TwoFailures", {{45s, 502}, {45s, 502}}, true},
                      HealthCase{"SleepRestartsTheCount", {{45s, 502}, {10min, 502}}, false},
                      HealthCase{"ThirdFailureAfterSleep", {{45s, 502}, {10min, 502}, {45s, 502}}, true}),
    CaseName());

TEST_F(WatchHealthTest, AStoppedEngineEndsTheWatchQuietly) {
  App& app = ConnectedWithHealthWatch();
  ASSERT_NO_FATAL_FAILURE(Tick({45s, 502}));  // one failure counted

  ASSERT_TRUE(clock_.AwaitRead());
  engine_->Stop();
  clock_.Answer(45s);

  EXPECT_FALSE(clock_.AwaitRead(300ms)) << "the watch ended at that tick";
  EXPECT_EQ(StatusName(AppTestPeer::InternalStatus(app)), "connected") << "ending the watch ends nothing else";
  EXPECT_EQ(engine_->Stops(), 1);
  EXPECT_FALSE(app.State().Reconnecting);
}

TEST_F(WatchHealthTest, ASessionGoneAtATickSignsOut) {
  App& app = ConnectedWithHealthWatch();
  ASSERT_TRUE(clock_.AwaitRead());
  client_->ClearTokens();
  clock_.Answer(45s);

  // Nothing else would notice: no usage is pending and the quota monitor waits an hour.
  ExpectSignedOut(app);
}

struct QuotaEndCase {
  const char* name;
  bool rewarded;  // a rewarded free session runs out with the quota
  const char* reason;
  std::string_view message;
};

class WatchQuotaEndTest : public WatchTest, public ::testing::WithParamInterface<QuotaEndCase> {};

// The free-quota state of 1000 bytes: half of them left, or none once `over`; with `end`, a
// rewarded free session that ends then.
std::string FreeAccessUntil(bool over, const std::optional<base::Time>& end) {
  base::Result<base::json::Value> body = base::json::Parse(FreeAccessJSON(1000, 0, over ? 1000 : 500, over ? 0 : 500));
  if (!body.ok()) return "";
  if (end) (*body)["free_access"]["rewarded_session_expires_at"] = end->FormatRFC3339Nano();
  return base::json::Marshal(*body);
}

TEST_P(WatchQuotaEndTest, TheMonitorsReasonPicksTheMessage) {
  const QuotaEndCase& c = GetParam();
  if (c.rewarded) {
    // The session ends one second after the monitor first saw it running.
    auto end = std::make_shared<std::optional<base::Time>>();
    auto mu = std::make_shared<std::mutex>();
    backend_.Handle("GET", kFreeAccessPath, [end, mu](const net::Request&, net::Response& res) {
      std::lock_guard lock(*mu);
      const base::Time now = base::Time::Now();
      if (!*end) *end = now.Add(1s);
      res.SetBody(FreeAccessUntil(!now.Before(**end), *end), "application/json");
    });
  } else {
    backend_.Reply("GET", kFreeAccessPath, 200, FreeAccessUntil(true, std::nullopt));
  }
  Options options = Quick();
  options.quotaCheckInterval = 20ms;
  App& app = Connected(std::move(options));

  ASSERT_TRUE(Eventually([&] { return EndedWith(app, code::kFreeQuotaExhausted); }));
  AppTestPeer::Settle(app);
  EXPECT_EQ(app.State().Message, c.message);
  const auto events = EventsOf(backend_, "disconnect");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["disconnect_reason"], c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    WatchReasons, WatchQuotaEndTest,
    ::testing::Values(QuotaEndCase{"LeaseExpired", true, "lease_expired", msg::kFreeSessionOver},
                      QuotaEndCase{"QuotaExhausted", false, "quota_exhausted", msg::kFreeQuotaExhausted}),
    CaseName());

}  // namespace
}  // namespace vantrel::app
