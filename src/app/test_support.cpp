/*
 * Lets tests run App without a real tunnel, bypass tool or remote service. FakeTunnel and
 * FakeBypass keep their state under a mutex and take their outcomes from rules the test sets; they
 * copy a rule under the lock and run it after unlocking. AppTest opens a store in a temporary
 * folder, starts a local backend and builds the App over them, and SessionTest adds the session,
 * answers and start rule that Connect() needs. The JSON builders supply the backend's answers,
 * while StatusHistory and StatusGate subscribe to the App to record its changes or act on one of
 * them.
 */
#include "app/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/tokens.h"
#include "base/files.h"

namespace vantrel::app::testing {

api::Level FakeTunnel::ActiveLevel() const { return {}; }

// A blocking flag without a running engine does not count, whatever SetRunning() stored.
bool FakeTunnel::Blocking() const {
  std::lock_guard lock(mu_);
  return running_ && blocking_;
}

std::optional<base::http::Client> FakeTunnel::ProbeClient(base::Duration timeout) const {
  std::lock_guard lock(mu_);
  // There is nothing to probe through when the engine is stopped, in quarantine, or has no proxy
  // set with ProbeThrough().
  if (!running_ || blocking_ || probeProxy_.empty()) return std::nullopt;
  base::http::Options options;
  options.timeout = timeout;
  // The address is captured by value, so a client already handed out keeps its proxy when
  // ProbeThrough() sets another one later.
  options.proxy = [proxy = probeProxy_](const std::string&) { return proxy; };
  options.keep_alive = false;
  options.max_redirects = 0;
  return base::http::Client(std::move(options));
}

bool FakeTunnel::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

base::Error FakeTunnel::Start(const base::Context& ctx, const StartOptions& options) {
  StartRule rule;
  std::function<void(const base::Context&)> during;
  {
    std::lock_guard lock(mu_);
    // Noted before the rule runs, so Starts() lists failed attempts too.
    starts_.push_back(options.Level.Level);
    rule = onStart_;
    during = duringStart_;
  }
  // Both callbacks run without the lock. They may call this fake or wait for the test without
  // blocking the other methods.
  if (during) during(ctx);
  // With no rule set the start fails, so a test that needs a tunnel has to call OnStart() first.
  base::Error err = rule ? rule(options) : base::Error::New("vpn: в тестах ядро не запускается");
  std::lock_guard lock(mu_);
  // Like the engine: whatever ran is replaced, and a failed start leaves nothing running.
  running_ = !err;
  blocking_ = false;
  // A successful start reports a fixed uptime of one second; SetRunning() sets any other value.
  uptime_ = err ? base::Duration{} : 1s;
  return err;
}

// Success leaves the engine both running and blocking, which makes uptime and traffic read as
// zero. These starts have their own counter and do not appear in Starts().
base::Error FakeTunnel::StartBlocking(const StartOptions& options) {
  StartRule rule;
  {
    std::lock_guard lock(mu_);
    ++blockingStarts_;
    rule = onStartBlocking_;
  }
  base::Error err = rule ? rule(options) : base::Error::New("vpn: в тестах ядро не запускается");
  std::lock_guard lock(mu_);
  running_ = !err;
  blocking_ = !err;
  uptime_ = {};
  return err;
}

void FakeTunnel::Stop() {
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    // The callback is taken only if something was running, while the counter below also counts
    // calls on a stopped engine.
    if (running_) changed = onStop_;
    running_ = false;
    blocking_ = false;
    uptime_ = {};
    ++stops_;
  }
  // Called after the state is cleared and the lock released, so the callback can ask Running() and
  // gets false unless a new start came in between.
  if (changed) changed();
}

base::Result<app::Traffic> FakeTunnel::Traffic(const base::Context&) const {
  std::lock_guard lock(mu_);
  // Being stopped or blocking is not an error here: the result is a success with zero counters.
  return running_ && !blocking_ ? traffic_ : app::Traffic{};
}

base::Duration FakeTunnel::Uptime() const {
  std::lock_guard lock(mu_);
  return running_ && !blocking_ ? uptime_ : base::Duration{};
}

// Puts the engine into a state directly: no start or stop is counted and no callback runs.
void FakeTunnel::SetRunning(bool running, base::Duration uptime, bool blocking) {
  std::lock_guard lock(mu_);
  running_ = running;
  blocking_ = blocking;
  uptime_ = uptime;
}

void FakeTunnel::OnStart(StartRule rule) {
  std::lock_guard lock(mu_);
  onStart_ = std::move(rule);
}

void FakeTunnel::OnStartBlocking(StartRule rule) {
  std::lock_guard lock(mu_);
  onStartBlocking_ = std::move(rule);
}

void FakeTunnel::DuringStart(std::function<void(const base::Context&)> step) {
  std::lock_guard lock(mu_);
  duringStart_ = std::move(step);
}

void FakeTunnel::OnStop(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  onStop_ = std::move(changed);
}

void FakeTunnel::ProbeThrough(std::string proxyURL) {
  std::lock_guard lock(mu_);
  probeProxy_ = std::move(proxyURL);
}

void FakeTunnel::SetTraffic(app::Traffic traffic) {
  std::lock_guard lock(mu_);
  traffic_ = traffic;
}

int FakeTunnel::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<int64_t> FakeTunnel::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

int FakeTunnel::BlockingStarts() const {
  std::lock_guard lock(mu_);
  return blockingStarts_;
}

// Plays the proxy at the far end of a probe and answers any request with the current status. The
// handler captures this object, so the object must stay where it is while the server runs.
ProbeEnd::ProbeEnd() {
  auto server = net::HttpServer::Listen([this](net::Request&, net::Response& res) {
    ++seen_;
    // The status is read for each request, so SetStatus() also affects a server that is already
    // listening.
    res.status = status_.load();
  });
  // A failed listen marks the test as failed but does not stop the constructor; server_ stays
  // empty and ProxyURL() then names port 0.
  EXPECT_TRUE(server.ok()) << server.error().text();
  if (server.ok()) server_ = std::move(server).value();
}

ProbeEnd::~ProbeEnd() = default;

void ProbeEnd::SetStatus(int status) { status_ = status; }

int ProbeEnd::Seen() const { return seen_.load(); }

std::string ProbeEnd::ProxyURL() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }

// The call is logged even when it is refused, but the status changes only when adoption is
// allowed.
bool FakeBypass::Adopt(const std::string& strategy) {
  std::lock_guard lock(mu_);
  calls_.push_back("Adopt " + strategy);
  if (!adoptable_) return false;
  status_.Running = true;
  status_.Strategy = strategy;
  return true;
}

// Refreshing leaves the status alone; a test that wants a new release has to supply it in the
// status.
base::Error FakeBypass::Refresh(const base::Context&) {
  std::lock_guard lock(mu_);
  calls_.push_back("Refresh");
  return refreshErr_;
}

bool FakeBypass::Running() {
  std::lock_guard lock(mu_);
  return status_.Running;
}

base::Error FakeBypass::Start(const std::string& strategy) {
  std::function<void()> observe;
  {
    std::lock_guard lock(mu_);
    observe = onStart_;
  }
  // The observer runs before the call is logged and before the status changes, so it sees the
  // bypass as it was ahead of the start. Running it unlocked lets it use Running() and Calls().
  if (observe) observe();
  std::lock_guard lock(mu_);
  calls_.push_back("Start " + strategy);
  if (startErr_) {
    // A failed start leaves the bypass stopped but keeps the previous strategy name.
    status_.Running = false;
    return startErr_;
  }
  status_.Running = true;
  status_.Strategy = strategy;
  return {};
}

// The saved strategy passed in is ignored: the answer is the status held by the fake.
BypassStatus FakeBypass::Status(const std::string&) {
  std::lock_guard lock(mu_);
  return status_;
}

base::Error FakeBypass::Stop() {
  std::lock_guard lock(mu_);
  calls_.push_back("Stop");
  // After a failed stop the bypass still counts as running.
  if (stopErr_) return stopErr_;
  status_.Running = false;
  return {};
}

// Without a rule the update succeeds at once and leaves the status unchanged. The restart check is
// not called.
base::Error FakeBypass::Update(const base::Context& ctx, ProgressFunc progress, RestartCheck) {
  UpdateRule rule;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("Update");
    rule = onUpdate_;
  }
  // Runs unlocked, so a rule can report progress or wait while the test keeps asking for the
  // status.
  return rule ? rule(ctx, progress) : base::Error();
}

void FakeBypass::OnStart(std::function<void()> observe) {
  std::lock_guard lock(mu_);
  onStart_ = std::move(observe);
}

// The error applies to each later start until it is replaced; an empty error lets starts succeed
// again.
void FakeBypass::FailStart(base::Error err) {
  std::lock_guard lock(mu_);
  startErr_ = std::move(err);
}

void FakeBypass::FailStop(base::Error err) {
  std::lock_guard lock(mu_);
  stopErr_ = std::move(err);
}

void FakeBypass::FailRefresh(base::Error err) {
  std::lock_guard lock(mu_);
  refreshErr_ = std::move(err);
}

void FakeBypass::OnUpdate(UpdateRule rule) {
  std::lock_guard lock(mu_);
  onUpdate_ = std::move(rule);
}

void FakeBypass::SetAdoptable(bool adoptable) {
  std::lock_guard lock(mu_);
  adoptable_ = adoptable;
}

std::vector<std::string> FakeBypass::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

TempDir::TempDir() {
  const char* root = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both lead to /tmp; an empty one would otherwise put the folder in
  // the file system root.
  std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/vantrel-app-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

// The refresh token is derived from the access token, "a" giving "refresh-a", so a test can tell
// which pair is in use.
std::string TokenPairJSON(const std::string& access, const std::string& deviceID) {
  return base::json::Marshal(base::json::Value{
      {"access_token", access},
      {"refresh_token", "refresh-" + access},
      {"expires_in", 3600},
      {"user", {{"id", "user-1"}, {"email", "person@example.com"}, {"device_id", deviceID}}},
  });
}

// The remaining amount is given separately and not calculated, which lets a test send figures that
// do not add up.
std::string FreeAccessJSON(int64_t base, int64_t bonus, int64_t used, int64_t remaining,
                           const std::string& accessStatus) {
  return base::json::Marshal(base::json::Value{{"free_access",
                                                {{"base_quota_bytes", base},
                                                 {"bonus_quota_bytes", bonus},
                                                 {"used_bytes", used},
                                                 {"remaining_bytes", remaining},
                                                 {"access_status", accessStatus}}}});
}

std::string EntitlementJSON(const std::string& status, const std::string& accessPolicy, int64_t deviceLimit,
                            const std::string& validUntil) {
  base::json::Value entitlement{{"status", status}, {"access_policy", accessPolicy}, {"device_limit", deviceLimit}};
  // An empty date leaves the key out instead of sending an empty string.
  if (!validUntil.empty()) entitlement["valid_until"] = validUntil;
  return base::json::Marshal(base::json::Value{{"entitlement", entitlement}});
}

std::string SeatsJSON(int64_t accountSeats, int64_t seatsUsed) {
  return base::json::Marshal(
      base::json::Value{{"premium", {{"seats", {{"max_account_seats", accountSeats}, {"seats_used", seatsUsed}}}}}});
}

std::string ErrorJSON(const std::string& code, const std::string& text) {
  return base::json::Marshal(base::json::Value{{"code", code}, {"error", text}});
}

bool Eventually(const std::function<bool()>& condition, base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is checked, so it gets at least one try even with a
  // limit of zero. It runs on the caller's thread, about every 2 ms, and may be called many times.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The thread uses the mutex, the condition variable and the counters at once, so those members
// have to be initialized before thread_.
NetworkWatcher::NetworkWatcher(App& app) : app_(app), thread_([this] { run(); }) {}

NetworkWatcher::~NetworkWatcher() { Close(); }

void NetworkWatcher::Report() {
  std::lock_guard lock(mu_);
  // A report after Close() is dropped, since no thread is left to handle it.
  if (closed_) return;
  ++reported_;
  cv_.notify_all();
}

bool NetworkWatcher::Settle() {
  std::unique_lock lock(mu_);
  // The target is fixed on entry: with 3 reported and 1 handled it waits for 3, and a report made
  // meanwhile does not prolong the wait.
  const int64_t target = reported_;
  // Closing ends the wait early, so the count is checked again: the result is true only if the
  // reports were really handled, and false on a timeout or an early close.
  return cv_.wait_for(lock, 10s, [&] { return handled_ >= target || closed_; }) && handled_ >= target;
}

void NetworkWatcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The lock is released before joining because run() needs it to wake up and leave. A second
  // Close() finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void NetworkWatcher::run() {
  std::unique_lock lock(mu_);
  while (true) {
    // Reports are counted, not merged, so two of them lead to two wake calls. Closing takes
    // precedence, and reports still waiting are then dropped.
    cv_.wait(lock, [&] { return closed_ || handled_ < reported_; });
    if (closed_) return;
    // The App is called without the lock, so Report() does not have to wait for a slow wake.
    lock.unlock();
    app_.WakeFromNetworkChange();
    lock.lock();
    // Raised after the call has returned, so a successful Settle() means that the App's handler is
    // finished and not merely started.
    ++handled_;
    cv_.notify_all();
  }
}

std::ostream& operator<<(std::ostream& out, const Step& step) {
  return out << StatusName(step.status) << " [" << step.code << "] \"" << step.message << "\"";
}

StatusHistory::StatusHistory(App& app) : app_(app), subscription_(app.Subscribe()) {
  // The starting state is recorded before the waker is set and is therefore the first step.
  record();
  subscription_.signal->SetWaker([this, signal = subscription_.signal.get()] {
    if (signal->Closed()) return;
    (void)signal->TryTake();
    // The state is read afresh here, so changes that follow each other quickly may show up as one
    // step.
    record();
  });
}

// The waker captures this object, so the subscription must be cancelled before the object goes.
StatusHistory::~StatusHistory() { subscription_.cancel(); }

std::vector<Step> StatusHistory::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

// Checks that the wanted steps occur in this order, with others allowed in between: idle,
// connecting, connected passes for idle, connected but not for connected, idle. An empty list
// passes.
bool StatusHistory::Passed(const std::vector<Step>& wanted) const {
  const std::vector<Step> seen = steps();
  size_t next = 0;
  for (const Step& step : seen) {
    if (next < wanted.size() && step == wanted[next]) ++next;
  }
  return next == wanted.size();
}

std::ostream& operator<<(std::ostream& out, const StatusHistory& history) {
  out << "status history:";
  for (const Step& step : history.steps()) out << "\n  " << step;
  return out;
}

void StatusHistory::record() {
  std::lock_guard lock(mu_);
  // Read under the history's lock, so two threads cannot append their snapshots in the reverse
  // order of reading them.
  const app::State state = app_.State();
  Step step{state.Status, state.ErrorCode, state.Message};
  // Just neighbouring duplicates are merged: idle, connecting, idle stays three steps, while a
  // change of other fields adds none.
  if (steps_.empty() || steps_.back() != step) steps_.push_back(std::move(step));
}

// Runs a step once, at the first signal that finds the App in the wanted state. The state at
// construction is not checked here.
StatusGate::StatusGate(App& app, std::function<bool(const State&)> when, std::function<void()> step)
    : app_(app), when_(std::move(when)), step_(std::move(step)), subscription_(app.Subscribe()) {
  subscription_.signal->SetWaker([this, signal = subscription_.signal.get()] {
    if (signal->Closed()) return;
    (void)signal->TryTake();
    // The condition is tested before the exchange, so a false one does not use up the gate. The
    // exchange then lets one caller through when several see the condition hold at the same time.
    if (taken_.load() || !when_(app_.State()) || taken_.exchange(true)) return;
    step_();
    // Set after the step has returned, so Passed() means finished and not just begun.
    passed_ = true;
  });
}

StatusGate::~StatusGate() { subscription_.cancel(); }

bool StatusGate::Passed() const { return passed_.load(); }

std::string DeviceJSON(const std::string& id) {
  return base::json::Marshal(base::json::Value{{"device_id", id}, {"status", "active"}});
}

base::json::Value LevelValue(int64_t level, const std::string& transport, const std::string& endpoint,
                             const std::string& credential) {
  base::json::Value value{{"level", level}, {"transport", transport}, {"endpoint", endpoint}};
  // The credential goes under a key that depends on the transport: a password for hysteria2, a
  // uuid for the others.
  if (transport == "hysteria2") {
    value["auth_password"] = credential;
  } else {
    value["uuid"] = credential;
  }
  return value;
}

std::string AllocationJSON(const std::string& regionID, const std::vector<base::json::Value>& levels) {
  return base::json::Marshal(base::json::Value{{"region_id", regionID}, {"levels", levels}});
}

std::string UsageJSON(int64_t used, int64_t limit, bool blocked) {
  return base::json::Marshal(base::json::Value{
      {"usage", {{"used", used}, {"limit", limit}, {"reset_date", "2027-01-01"}, {"blocked", blocked}}}});
}

base::json::Value Body(const api::testing::Seen& seen) {
  base::Result<base::json::Value> parsed = base::json::Parse(seen.body);
  // An unreadable body marks the test as failed and names the request, and the caller gets an
  // empty value.
  EXPECT_TRUE(parsed.ok()) << seen.target << ": " << seen.body;
  return parsed.ok() ? *parsed : base::json::Value{};
}

// Adds up the reports, which carry amounts and not running totals: 10 up and 20 down followed by 5
// and 1 give 15 and 21.
quota::Counters ReportedUsage(const api::testing::Backend& backend) {
  quota::Counters sum;
  for (const api::testing::Seen& report : RequestsTo(backend, "POST", "/v1/usage/report")) {
    const base::json::Value body = Body(report);
    sum.Up += body["bytes_up"].get<int64_t>();
    sum.Down += body["bytes_down"].get<int64_t>();
  }
  return sum;
}

std::vector<api::testing::Seen> RequestsTo(const api::testing::Backend& backend, std::string_view method,
                                           std::string_view path) {
  std::vector<api::testing::Seen> out;
  for (const api::testing::Seen& seen : backend.Requests()) {
    // The query is cut off before comparing, so "/a?x=1" matches the path "/a". Without a question
    // mark find() gives npos and substr() keeps the whole target.
    if (seen.method == method && std::string_view(seen.target).substr(0, seen.target.find('?')) == path) {
      out.push_back(seen);
    }
  }
  return out;
}

void AppTest::SetUp() {
  settingsDir_ = dir_.path() + "/settings";
  // The vault key lives outside the settings folder, as it does for real.
  auto vault = std::make_shared<store::KeyFileVault>(dir_.path() + "/keys/vault.key");
  base::Result<std::shared_ptr<store::Store>> opened = store::Store::OpenAt(settingsDir_, vault);
  // A failed assertion leaves this function at once, with no backend started and no client made.
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store_ = *opened;
  backend_.Start();
  api::Options options;
  // The client's token callback writes to the store, so the store has to be open by now; the
  // backend has to be running for its address below.
  options.on_tokens = PersistTokens(store_, nullptr);
  client_ = api::testing::NewClient({backend_.Url()}, std::move(options));
}

void AppTest::TearDown() {
  // Before the backend goes: the App's tasks may still be talking to it.
  app_.reset();
}

// Fills in what the test left open. A timeout equal to the production default counts as left open
// and is shortened to 2 s, so a test cannot ask for exactly that default.
App& AppTest::Build(Options options, std::shared_ptr<tunnel> engine) {
  if (!options.client) options.client = client_;
  if (!options.store) options.store = store_;
  if (options.version.empty()) options.version = "1.6.4";
  if (options.versionCode == 0) options.versionCode = 10604;
  if (options.logoutTimeout == kLogoutTimeout) options.logoutTimeout = 2s;
  if (options.reportFlushTimeout == kReportFlushTimeout) options.reportFlushTimeout = 2s;
  // The new App is created before the assignment lets go of the previous one, so for a moment both
  // exist over the same store.
  app_ = newWithTunnel(engine ? std::move(engine) : engine_, std::move(options));
  return *app_;
}

// The tokens go straight into the client, without a sign-in request or a word to an App already
// built.
void AppTest::GiveSession(const std::string& access, const std::string& refresh) {
  client_->SetTokens(access, refresh, base::Time{});
}

void AppTest::AnswerAccount(const std::string& entitlement, const std::string& seats) {
  // The figures are consistent: 1000 base plus 24 bonus less 100 used leaves 924.
  backend_.Reply("GET", "/v1/free-access/state", 200, FreeAccessJSON(1000, 24, 100, 924));
  backend_.Reply("GET", "/v1/entitlement", 200, entitlement);
  backend_.Reply("GET", "/v1/account/premium", 200, seats);
}

// Covers the requests around a connection: registering the device, allocating the levels,
// reporting usage and events, and reading the free quota.
void AppTest::AnswerConnect(const std::string& allocation) {
  backend_.Reply("POST", "/v1/devices/register", 200, DeviceJSON("device-1"));
  backend_.Reply("POST", "/v1/transport/session/allocate", 200, allocation);
  backend_.Reply("POST", "/v1/usage/report", 200, UsageJSON(0, 0));
  backend_.Reply("POST", "/api/vpn/event", 200, "{}");
  backend_.Reply("GET", "/v1/free-access/state", 200, FreeAccessJSON(0, 0, 0, 0));
}

// Intervals of an hour keep periodic checks and the retry after a drop from running during a test.
// Sampling is the exception at 10 ms, so that tests see traffic figures quickly.
Options SessionTest::Quiet() {
  Options options;
  options.elevated = true;
  options.reportInterval = 1h;
  options.sampleInterval = 10ms;
  options.quotaCheckInterval = 1h;
  options.healthTick = 1h;
  options.reconnectPauses = {1h};
  options.connectivityCheckURL = "http://127.0.0.1:9/generate_204";
  return options;
}

void SessionTest::SetUp() {
  AppTest::SetUp();
  // A failed assertion in the base SetUp() returns from that function alone. Without this check
  // the code below would go on with a client that was not created.
  if (HasFatalFailure()) return;
  GiveSession();
  AnswerConnect(AllocationJSON("de-fra", {LevelValue(1, "vless", "127.0.0.1:9", "0b9a3c1e-2f4d-4e6a-8b7c-9d0e1f2a3b4c")}));
  // FakeTunnel refuses to start without a rule, so a successful one is set here; a test can
  // replace it before connecting.
  engine_->OnStart([](const StartOptions&) { return base::Error{}; });
}

App& SessionTest::Connected(Options options) {
  App& app = Build(std::move(options));
  base::Error err = app.Connect(base::Context::Background());
  // An ASSERT cannot be used in a function that returns a value, so after a failed connection the
  // test is marked as failed but goes on.
  EXPECT_FALSE(err) << err.text();
  return app;
}

std::vector<base::json::Value> EventsOf(const api::testing::Backend& backend, std::string_view type) {
  std::vector<base::json::Value> events;
  for (const api::testing::Seen& seen : RequestsTo(backend, "POST", "/api/vpn/event")) {
    base::json::Value event = Body(seen);
    // An event without a type reads as an empty string and does not match a named type.
    if (event.value("event_type", "") == type) events.push_back(std::move(event));
  }
  return events;
}

bool AppTest::TokensFileExists() const {
  // This tests that the file is there, not what it holds.
  return std::filesystem::exists(base::JoinPath(settingsDir_, store::kTokensFile));
}

}  // namespace vantrel::app::testing
