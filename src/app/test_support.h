// Test parts for the application core: a fake engine and bypass controller, a fixture with a real
// store in a temporary folder and a real client against a loopback backend, and a peer that
// reaches the App's internal operations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/test_backend.h"
#include "app/app.h"
#include "base/json.h"
#include "net/http_server.h"
#include "store/store.h"

namespace vantrel::app {

// Reaches what the App keeps to itself.
class AppTestPeer {
 public:
  static void Notify(App& app) { app.notify(); }
  static void SetStatusDetailed(App& app, Status status, std::string message, std::string details,
                                std::string code) {
    app.setStatusDetailed(status, std::move(message), std::move(details), std::move(code));
  }
  static Status InternalStatus(App& app) {
    std::lock_guard lock(app.mu_);
    return app.status_;
  }
  static base::Result<std::string> EnsureDevice(App& app, const base::Context& ctx) { return app.ensureDevice(ctx); }
  static void RefreshPolicy(App& app, const base::Context& ctx) { app.refreshPolicy(ctx); }
  static bool UpdateOffered(App& app, bool required, const api::AppPolicy& policy) {
    return app.updateOffered(required, policy);
  }
  static base::Result<std::string> ResolveLink(App& app, std::string_view name) { return app.resolveLink(name); }
  static bool FreeTierEnabled(App& app) {
    std::lock_guard lock(app.mu_);
    return app.freeTierEnabled_;
  }
  static void SetSigningOut(App& app, bool on) {
    std::lock_guard lock(app.mu_);
    app.signingOut_ = on;
  }
  static void SetSession(App& app, int64_t level, quota::Counters session) {
    std::lock_guard lock(app.mu_);
    app.level_.Level = level;
    app.level_.Transport = "vless";
    app.session_ = session;
  }
  static void SetQuota(App& app, api::FreeAccessState quota) {
    std::lock_guard lock(app.mu_);
    app.quota_ = std::move(quota);
  }
  static void SetReconnectAttempt(App& app, int64_t attempt) {
    std::lock_guard lock(app.mu_);
    app.reconnectAttempt_ = attempt;
  }
  static void SetZapretUpdate(App& app, bool updating, double progress) {
    std::lock_guard lock(app.mu_);
    app.zapretUpdating_ = updating;
    app.zapretProgress_ = progress;
  }
  static void SetGates(App& app, bool updateRequired, bool freeTierEnabled, bool premium) {
    std::lock_guard lock(app.mu_);
    app.updateRequired_ = updateRequired;
    app.freeTierEnabled_ = freeTierEnabled;
    app.premium_ = premium;
  }
  static int64_t ConnectGeneration(App& app) {
    std::lock_guard lock(app.mu_);
    return app.connectGeneration_;
  }
  static base::Error VerifyTunnel(App& app, const base::Context& ctx) { return app.verifyTunnel(ctx); }
  static std::vector<std::string> ProbeTargets(App& app) { return app.probeTargets(); }
  static void ApplyReportedUsage(App& app, int64_t used, int64_t limit, bool blocked) {
    app.applyReportedUsage(used, limit, "", blocked);
  }
  static void TunnelLost(App& app) { app.tunnelLost(); }
  static void StartReconnect(App& app) { app.startReconnect(ConnectGeneration(app)); }
  static bool StopReconnect(App& app) { return app.stopReconnect(); }
  static void ProbeNow(App& app) { app.probeNow(); }
  static void HoldTrafficClosed(App& app) {
    int64_t run = 0;
    {
      std::lock_guard lock(app.mu_);
      run = app.reconnectRun_;
    }
    app.holdTrafficClosed(run);
  }
  static void NoteOwnNetworkChange(App& app) { app.noteOwnNetworkChange(); }
  static bool NetworkChangeIsForeign(App& app) { return app.networkChangeIsForeign(); }
  static void DisconnectWith(App& app, std::string_view reason, std::string message, std::string code) {
    app.disconnectWith(base::Context::Background(), reason, std::move(message), std::move(code));
  }
  static std::string LeakWarning(App& app, std::string_view message) { return app.leakWarning(message); }
  struct Quarantine {
    bool wanted = false;
    bool open = false;
    bool released = false;
  };
  static Quarantine QuarantineFlags(App& app) {
    std::lock_guard lock(app.mu_);
    return {app.quarantineWanted_, app.trafficOpen_, app.trafficReleased_};
  }
  static quota::Counters Backlog(App& app) {
    std::lock_guard lock(app.mu_);
    return app.backlog_;
  }
  static bool Reconnecting(App& app) {
    std::lock_guard lock(app.mu_);
    return static_cast<bool>(app.reconnectCancel_);
  }
  // Grows with every reconnection loop started and every stop of one.
  static int64_t ReconnectRun(App& app) {
    std::lock_guard lock(app.mu_);
    return app.reconnectRun_;
  }
  static bool Probing(App& app) {
    std::lock_guard lock(app.mu_);
    return app.probing_;
  }
  static bool HasWatchers(App& app) {
    std::lock_guard lock(app.mu_);
    return app.reporter_ || app.monitor_ || app.stopHealth_;
  }
  // Waits for every background task the App has started so far.
  static void Settle(App& app) { app.tasks_.Join(); }
};

namespace testing {

using namespace std::chrono_literals;

// An engine without a process: tests script what its starts and probes do and count what the App
// asks of it. By default every start fails and there is nothing to probe through.
class FakeTunnel final : public tunnel {
 public:
  using StartRule = std::function<base::Error(const StartOptions&)>;

  api::Level ActiveLevel() const override;
  bool Blocking() const override;
  std::optional<base::http::Client> ProbeClient(base::Duration timeout) const override;
  bool Running() const override;
  base::Error Start(const base::Context& ctx, const StartOptions& options) override;
  base::Error StartBlocking(const StartOptions& options) override;
  void Stop() override;
  base::Result<app::Traffic> Traffic(const base::Context& ctx) const override;
  base::Duration Uptime() const override;

  // Pretends a tunnel (or, with `blocking`, the quarantine) runs for `uptime`.
  void SetRunning(bool running, base::Duration uptime = {}, bool blocking = false);
  // Decides each tunnel start (no error: the tunnel runs) and each quarantine start.
  void OnStart(StartRule rule);
  void OnStartBlocking(StartRule rule);
  // Runs inside each tunnel start, with the start's context, before its rule decides: a test holds
  // a start there, or acts when its context ends.
  void DuringStart(std::function<void(const base::Context&)> step);
  // Runs after each stop that ended a running engine, as the system's network watcher notices
  // the adapter going.
  void OnStop(std::function<void()> changed);
  // Probes of a running tunnel go through this HTTP proxy address ("http://127.0.0.1:port").
  void ProbeThrough(std::string proxyURL);
  // The totals Traffic reports while a tunnel runs.
  void SetTraffic(app::Traffic traffic);

  int Stops() const;
  // Level numbers of the tunnel starts asked for, in order.
  std::vector<int64_t> Starts() const;
  int BlockingStarts() const;

 private:
  mutable std::mutex mu_;
  bool running_ = false;
  bool blocking_ = false;
  base::Duration uptime_{};
  int stops_ = 0;
  StartRule onStart_;
  StartRule onStartBlocking_;
  std::function<void(const base::Context&)> duringStart_;
  std::function<void()> onStop_;
  std::string probeProxy_;
  app::Traffic traffic_;
  std::vector<int64_t> starts_;
  int blockingStarts_ = 0;
};

// A loopback HTTP server that stands for the far side of a tunnel's probe proxy: every request,
// whatever its target, gets the status set (200 at first) and counts.
class ProbeEnd {
 public:
  ProbeEnd();
  ~ProbeEnd();
  void SetStatus(int status);
  // Requests answered so far.
  int Seen() const;
  std::string ProxyURL() const;

 private:
  std::atomic<int> status_{200};
  std::atomic<int> seen_{0};
  std::unique_ptr<net::HttpServer> server_;
};

// A bypass controller without an engine: it reports the status given, records what the App asks
// of it, and fails or succeeds as scripted. Start marks it running with the strategy; Stop marks
// it stopped.
class FakeBypass final : public bypass {
 public:
  using UpdateRule = std::function<base::Error(const base::Context&, const ProgressFunc&)>;

  explicit FakeBypass(BypassStatus status = {}) : status_(std::move(status)) {}

  bool Adopt(const std::string& strategy) override;
  base::Error Refresh(const base::Context& ctx) override;
  bool Running() override;
  base::Error Start(const std::string& strategy) override;
  // The status given, whatever strategy is chosen.
  BypassStatus Status(const std::string& chosen) override;
  base::Error Stop() override;
  // Runs the update rule; never restarts anything, so `mayRestart` is not asked.
  base::Error Update(const base::Context& ctx, ProgressFunc progress, RestartCheck mayRestart) override;

  // Called at every Start before it takes effect, to look at the rest of the world then.
  void OnStart(std::function<void()> observe);
  void FailStart(base::Error err);
  void FailStop(base::Error err);
  void FailRefresh(base::Error err);
  // What an update does; by default it succeeds at once.
  void OnUpdate(UpdateRule rule);
  // Whether Adopt finds an engine left running.
  void SetAdoptable(bool adoptable);
  // The calls so far, in order, as "Start general", "Stop", "Adopt alt", "Refresh", "Update".
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  BypassStatus status_;
  base::Error startErr_;
  base::Error stopErr_;
  base::Error refreshErr_;
  UpdateRule onUpdate_;
  std::function<void()> onStart_;
  bool adoptable_ = false;
  std::vector<std::string> calls_;
};

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `condition` every few milliseconds until it holds (true) or `limit` passes (false).
bool Eventually(const std::function<bool()>& condition, base::Duration limit = 10s);

// Stands for the system's network watcher: every Report(), from any thread and without waiting,
// makes the watcher's own thread call the App's WakeFromNetworkChange once, in order, a moment
// later, as the real watcher does after an adapter changed.
class NetworkWatcher {
 public:
  explicit NetworkWatcher(App& app);
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  void Report();
  // Waits until every change reported so far has been handled; false when that took 10 s.
  bool Settle();
  // Ends the watcher's thread before the App goes: what it has not handled yet, and every later
  // report, is dropped.
  void Close();

 private:
  void run();

  App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t reported_ = 0;  // mu_
  int64_t handled_ = 0;   // mu_
  bool closed_ = false;   // mu_
  std::thread thread_;
};

// One state of the status line.
struct Step {
  Status status = Status::kIdle;
  std::string code;
  std::string message;

  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& step);

// Everything the status line went through, one entry per change of status, code or message. Each
// entry is taken on the notifying thread itself, so that short-lived states are not missed.
class StatusHistory {
 public:
  explicit StatusHistory(App& app);
  ~StatusHistory();
  StatusHistory(const StatusHistory&) = delete;
  StatusHistory& operator=(const StatusHistory&) = delete;

  std::vector<Step> steps() const;
  // Whether the history holds `wanted` in this order; other steps may come between.
  bool Passed(const std::vector<Step>& wanted) const;

  friend std::ostream& operator<<(std::ostream& out, const StatusHistory& history);

 private:
  void record();

  App& app_;
  Subscription subscription_;
  mutable std::mutex mu_;
  std::vector<Step> steps_;  // mu_
};

// Forces an interleaving at a change of the published state: the first time the state satisfies
// `when`, `step` runs on the notifying thread, which waits inside its notification until `step`
// returns. Every other notifier waits meanwhile too, so `step` must not wait for one.
class StatusGate {
 public:
  StatusGate(App& app, std::function<bool(const State&)> when, std::function<void()> step);
  ~StatusGate();
  StatusGate(const StatusGate&) = delete;
  StatusGate& operator=(const StatusGate&) = delete;

  // Whether `step` has run to its end.
  bool Passed() const;

 private:
  App& app_;
  const std::function<bool(const State&)> when_;
  const std::function<void()> step_;
  std::atomic<bool> taken_{false};
  std::atomic<bool> passed_{false};
  Subscription subscription_;
};

// Answer bodies of the backend routes the core uses.
std::string TokenPairJSON(const std::string& access, const std::string& deviceID);
std::string FreeAccessJSON(int64_t base, int64_t bonus, int64_t used, int64_t remaining,
                           const std::string& accessStatus = "free");
std::string EntitlementJSON(const std::string& status, const std::string& accessPolicy, int64_t deviceLimit,
                            const std::string& validUntil = "");
std::string SeatsJSON(int64_t accountSeats, int64_t seatsUsed);
// {"code": code, "error": text}
std::string ErrorJSON(const std::string& code, const std::string& text);

// {"device_id": id, "status": "active"}: the answer of a device registration.
std::string DeviceJSON(const std::string& id);
// One level of an allocation: a VLESS level with `credential` as its UUID, a Hysteria2 level with it
// as its password, any other transport as given.
base::json::Value LevelValue(int64_t level, const std::string& transport, const std::string& endpoint,
                             const std::string& credential);
std::string AllocationJSON(const std::string& regionID, const std::vector<base::json::Value>& levels);
// {"usage": {...}}: the answer of a usage report.
std::string UsageJSON(int64_t used, int64_t limit, bool blocked = false);

// Parses a request body the backend received.
base::json::Value Body(const api::testing::Seen& seen);
// The bytes of all usage reports the backend received.
quota::Counters ReportedUsage(const api::testing::Backend& backend);
// The requests to `path` (without query) in arrival order.
std::vector<api::testing::Seen> RequestsTo(const api::testing::Backend& backend, std::string_view method,
                                           std::string_view path);

// A real store in a temporary folder, a real client against a loopback backend (its token sink
// persists through the store, as at start-up), a fake engine, and the App over them.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the App over `engine` (the fake engine_ when absent); `options` gets client, store and
  // short periods filled in where empty.
  App& Build(Options options = {}, std::shared_ptr<tunnel> engine = nullptr);
  // Gives the client a session, as start-up does with saved tokens.
  void GiveSession(const std::string& access = "access-1", const std::string& refresh = "refresh-1");
  // Answers the three account figures; a free account by default.
  void AnswerAccount(const std::string& entitlement = EntitlementJSON("free", "free", 1),
                     const std::string& seats = SeatsJSON(0, 0));
  bool TokensFileExists() const;
  // Answers what a connection needs: device registration ("device-1"), the allocation given, usage
  // reports (no quota), telemetry events and the free-quota state.
  void AnswerConnect(const std::string& allocation);

  TempDir dir_;
  std::string settingsDir_;
  api::testing::Backend backend_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<FakeTunnel> engine_ = std::make_shared<FakeTunnel>();
  std::unique_ptr<App> app_;
};

// Signed in, with a backend that hands out one VLESS level of "de-fra" (device "device-1") and an
// engine whose tunnel starts succeed.
class SessionTest : public AppTest {
 protected:
  // Elevated, and nothing of a connected session runs on its own: usage goes out only with a
  // teardown, no quota check, health probe or reconnection pass comes, and no probe leaves the
  // machine.
  static Options Quiet();

  void SetUp() override;
  // Builds the App and connects it; a failed connection fails the test.
  App& Connected(Options options);
};

// The events of `type` ("connect", "disconnect") the backend received, in order.
std::vector<base::json::Value> EventsOf(const api::testing::Backend& backend, std::string_view type);

// Names each case of a parameterised table after its `name` field.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& test) const {
    return test.param.name;
  }
};

}  // namespace testing
}  // namespace vantrel::app
