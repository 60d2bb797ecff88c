// The development backend against the real backend client: everything the client does with it
// must decode and behave as the contract says. The backend runs in this process (plain HTTP), and
// once as the program (HTTPS with its generated certificate, checked with curl).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/files.h"
#include "base/http.h"
#include "base/http_trust.h"
#include "base/json.h"
#include "base/process.h"
#include "devbackend/backend.h"
#include "devnet/net.h"
#include "vpn/config.h"
#include "vpn/engine.h"

namespace vantrel::devbackend {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

const base::Context kBackground = base::Context::Background();

// The backend error inside a failed call, or an empty one.
api::Error BackendError(const base::Error& err) {
  // With no api::Error inside, the empty one makes a comparison of codes fail with a readable
  // message instead of dereferencing null.
  const api::Error* found = err.As<api::Error>();
  return found != nullptr ? *found : api::Error{};
}

// StandinCarriesTrafficThroughTheExitNode starts from these options and replaces the proxy
// function, which names no proxy here, with one that names the engine's inbound.
base::http::Options Direct() {
  base::http::Options options;
  options.timeout = 10s;
  options.proxy = [](const std::string&) { return ""; };
  return options;
}

// Each test gets its own backend on free ports, so accounts, switches and journals do not carry
// over. Tests drive it over HTTP: NewClient and SignIn act as the real client, Raw sends one plain
// request, and Admin changes or reads the backend's state.
class DevBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBackend(); }

  // The limits are tiny so that a test reaches them in a few calls: 1000 bytes of free quota and
  // two seats.
  void StartBackend(Limits limits = {.free_quota_bytes = 1000, .free_seats = 2}) {
    BackendOptions options;
    options.https = false;
    options.limits = limits;
    options.log = [this](std::string_view line) {
      // The backend logs while it handles requests, at the same time as a test may read the lines
      // through Log().
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    auto started = Backend::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().text();
    backend_ = std::move(*started);
  }

  const Endpoints& endpoints() const { return backend_->endpoints(); }

  std::shared_ptr<api::Client> NewClient(std::vector<std::string> hosts = {}) {
    api::Options options;
    options.timeout = 10s;
    // With no hosts given the client gets every API address in the backend's order, which the
    // failover test relies on to have a fallback.
    return api::New(hosts.empty() ? endpoints().api : std::move(hosts), "windows/1.6.4", options);
  }

  // A client signed in with the code the backend hands out, its device registered.
  std::shared_ptr<api::Client> SignIn(const std::string& email, const std::string& installation, std::string* device = nullptr) {
    auto client = NewClient();
    auto code = client->RequestOTP(kBackground, email, installation);
    // The function returns a value, so ASSERT_*, which returns nothing, cannot be used. A failed
    // request ends it early, since `code` then holds no id to verify with.
    EXPECT_TRUE(code.ok()) << code.error().text();
    if (!code.ok()) return client;
    auto pair = client->VerifyOTP(kBackground, email, code->RequestID, code->DebugOTP, installation, "ПК");
    EXPECT_TRUE(pair.ok()) << pair.error().text();
    auto registered = client->RegisterDevice(kBackground, installation, "ПК");
    EXPECT_TRUE(registered.ok()) << registered.error().text();
    // Left untouched when registration fails; the expectation above has then already failed the
    // test.
    if (device != nullptr && registered.ok()) *device = registered->ID;
    return client;
  }

  // Goes round api::Client, so a 401 is seen as it came, without a token renewal or a retry. An
  // error status still counts as an answer; just a failed exchange fails the test.
  base::http::Response Raw(const std::string& method, const std::string& url, const std::string& body = "",
                           const std::string& bearer = "") {
    base::http::Request request;
    request.method = method;
    request.url = url;
    request.body = body;
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto answer = http_.Do(kBackground, request);
    EXPECT_TRUE(answer.ok()) << answer.error().text();
    return answer.ok() ? *answer : base::http::Response{};
  }

  base::http::Response Admin(const std::string& path, const std::string& body = "{}") {
    // An empty body means GET, anything else POST. The default "{}" therefore makes
    // Admin("/admin/expire-sessions") a POST.
    return Raw(body.empty() ? "GET" : "POST", endpoints().admin + path, body, endpoints().admin_token);
  }

  // A fresh snapshot on each call: read it again after a change instead of keeping the value.
  Value AdminState() { return base::json::Parse(Admin("/admin/state", "").body).value(); }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    // Returns a copy made under the lock, so the caller can walk it while the backend goes on
    // logging.
    return log_;
  }

  std::unique_ptr<Backend> backend_;
  base::http::Client http_{Direct()};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(DevBackendTest, SignsInWithTheLoggedCodeAndKnowsTheDeviceNextTime) {
  auto client = NewClient();
  // The address goes in with spaces and capitals and must come back trimmed and in lower case.
  auto code = client->RequestOTP(kBackground, "  Anna@Example.RU ", "install-1");
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(code->TTLSeconds, 600);
  EXPECT_EQ(code->DeliveryHint, "Код отправлен на anna@example.ru");

  // Picks a code that is wrong whatever was drawn: 111111 if the real one is 000000, otherwise
  // 000000.
  auto wrong = client->VerifyOTP(kBackground, "anna@example.ru", code->RequestID, code->DebugOTP == "000000" ? "111111" : "000000",
                                 "install-1", "ПК");
  EXPECT_EQ(BackendError(wrong.error()).Code, "invalid_otp");
  auto unknown = client->VerifyOTP(kBackground, "anna@example.ru", "no-such-request", code->DebugOTP, "install-1", "ПК");
  EXPECT_EQ(BackendError(unknown.error()).Code, "otp_expired");

  // The same request and code must still work after the wrong guess above, so one miss does not
  // use the code up.
  auto pair = client->VerifyOTP(kBackground, "anna@example.ru", code->RequestID, code->DebugOTP, "install-1", "ПК");
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  EXPECT_EQ(pair->User.Email, "anna@example.ru");
  EXPECT_EQ(pair->User.DeviceID, "") << "no device registered yet";
  EXPECT_EQ(pair->ExpiresIn, 900);
  auto device = client->RegisterDevice(kBackground, "install-1", "ПК");
  ASSERT_TRUE(device.ok()) << device.error().text();

  // A second client with the same installation id signs in afresh and must get the registered
  // device's id already from VerifyOTP, where the first sign-in got an empty one.
  std::string again_device;
  auto again = NewClient();
  auto again_code = again->RequestOTP(kBackground, "anna@example.ru", "install-1");
  ASSERT_TRUE(again_code.ok());
  auto again_pair = again->VerifyOTP(kBackground, "anna@example.ru", again_code->RequestID, again_code->DebugOTP, "install-1", "ПК");
  ASSERT_TRUE(again_pair.ok());
  EXPECT_EQ(again_pair->User.DeviceID, device->ID);

  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "devbackend: код для anna@example.ru: " + code->DebugOTP), log.end());
  // Left by a refused attempt: the log line carries the method, the path and the status.
  EXPECT_NE(std::find(log.begin(), log.end(), "devbackend: POST /v1/auth/email/verify 400"), log.end());
  // The code may stand in the log, but neither token may appear in any line.
  for (const std::string& line : log) {
    EXPECT_EQ(line.find(pair->AccessToken), std::string::npos) << line;
    EXPECT_EQ(line.find(pair->RefreshToken), std::string::npos) << line;
  }
}

TEST_F(DevBackendTest, OneDevicePerInstallationWithinTheSeatLimit) {
  std::string first;
  auto client = SignIn("seats@example.ru", "install-1", &first);
  // Registering the same installation again gives the same id and takes no second seat; otherwise
  // install-2 below would already be refused.
  auto same = client->RegisterDevice(kBackground, "install-1", "ПК");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->ID, first);
  ASSERT_TRUE(client->RegisterDevice(kBackground, "install-2", "Ноутбук").ok());

  // Both seats are taken by install-1 and install-2, so a third installation is over the limit.
  auto over = client->RegisterDevice(kBackground, "install-3", "Третий");
  ASSERT_FALSE(over.ok());
  const api::Error refused = BackendError(over.error());
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Code, "device_limit_exceeded");

  // A base::Error is true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means that it succeeded.
  ASSERT_FALSE(client->RevokeDevice(kBackground, first));
  auto third = client->RegisterDevice(kBackground, "install-3", "Третий");
  ASSERT_TRUE(third.ok()) << third.error().text();
  auto devices = client->Devices(kBackground);
  ASSERT_TRUE(devices.ok());
  // install-2 and install-3 remain: the revoked install-1 is neither listed nor counted as a used
  // seat.
  ASSERT_EQ(devices->size(), 2u);
  auto seats = client->AccountSeats(kBackground);
  ASSERT_TRUE(seats.ok());
  EXPECT_EQ(seats->AccountSeats, 2);
  EXPECT_EQ(seats->SeatsUsed, 2);

  // The revoked installation comes back only when a seat is free, and keeps its id.
  EXPECT_EQ(BackendError(client->RegisterDevice(kBackground, "install-1", "ПК").error()).Code, "device_limit_exceeded");
  EXPECT_EQ(BackendError(client->RevokeDevice(kBackground, "not-a-device")).Code, "device_not_found");
}

TEST_F(DevBackendTest, RefreshRotatesBothTokens) {
  auto client = SignIn("rotate@example.ru", "install-1");
  const api::Tokens before = client->Tokens();
  // Makes the client's access token stale while its refresh token still works, which forces a
  // renewal on the next call.
  ASSERT_EQ(Admin("/admin/expire-sessions").status, 200);

  auto devices = client->Devices(kBackground);  // 401, one renewal, the retry
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  const api::Tokens after = client->Tokens();
  EXPECT_NE(after.Access, before.Access);
  EXPECT_NE(after.Refresh, before.Refresh);
  // Exactly one: the failed call is renewed and retried once, not in a loop.
  EXPECT_EQ(AdminState()["refreshes"], 1);

  // Sent by hand, as the client now holds the new pair. A refresh token that has been exchanged
  // must be refused.
  auto stale = Raw("POST", endpoints().api[0] + "/v1/auth/refresh", R"({"refresh_token":")" + before.Refresh + R"("})");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(base::json::Parse(stale.body).value()["code"], "invalid_refresh_token");

  ASSERT_FALSE(client->Logout(kBackground));
  // Logging out has to end both tokens of the pair: the access token here and the refresh token on
  // the next line.
  EXPECT_EQ(Raw("GET", endpoints().api[0] + "/v1/devices", "", after.Access).status, 401);
  EXPECT_EQ(Raw("POST", endpoints().api[0] + "/v1/auth/refresh", R"({"refresh_token":")" + after.Refresh + R"("})").status, 401);
}

TEST_F(DevBackendTest, AllocationLevelsMakeDocumentsTheEngineStandinAccepts) {
  std::string device;
  auto client = SignIn("connect@example.ru", "install-1", &device);
  auto allocation = client->Allocate(kBackground, device, "", true, {});
  ASSERT_TRUE(allocation.ok()) << allocation.error().text();
  // No region was named, so the default one, the first in the catalog, is expected.
  EXPECT_EQ(allocation->RegionID, "nl-ams");
  ASSERT_EQ(allocation->Levels.size(), 3u);
  // Levels come in order, so index 1 is level 2, the first that leads to the exit node.
  EXPECT_EQ(allocation->Levels[1].Endpoint, endpoints().exit_node);
  EXPECT_EQ(allocation->Levels[2].Transport, "hysteria2");
  // A loopback range among the direct ones would let traffic to this backend pass by the exit
  // node, and the tunnel test below would prove nothing.
  for (const std::string& direct : allocation->RoutingPolicy.DirectIPCIDRs) EXPECT_FALSE(direct.starts_with("127."));

  // The first level leads nowhere, so that a client moves on to the next.
  auto [host, port] = std::pair{allocation->Levels[0].Endpoint.substr(0, 9), std::stoi(allocation->Levels[0].Endpoint.substr(10))};
  EXPECT_FALSE(devnet::DialTCP(host, port, 2s).ok());

  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "devbackend-levels";
  std::filesystem::create_directories(dir);
  for (const api::Level& level : allocation->Levels) {
    vpn::ConfigInput in;
    in.Level = level;
    in.RoutingPolicy = allocation->RoutingPolicy;
    // Fixed values are enough here, because the document is handed to `check` and not to `run`.
    in.Probe = {"127.0.0.1:1080", "probe", "secret"};
    auto document = vpn::BuildConfig(in);
    ASSERT_TRUE(document.ok()) << document.error().text();
    const std::string file = (dir / ("level" + std::to_string(level.Level) + ".json")).string();
    ASSERT_FALSE(base::WriteFileAtomic(file, *document, 0600));
    auto checked = base::RunToEnd(ENGINE_STANDIN, {"check", "-c", file}, 10s);
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    EXPECT_TRUE(checked->status.Success()) << "level " << level.Level << ": " << checked->last_line;
  }

  auto hysteria = client->Allocate(kBackground, device, "de-fra", false, {"hysteria2"});
  ASSERT_TRUE(hysteria.ok()) << hysteria.error().text();
  EXPECT_EQ(hysteria->RegionID, "de-fra");
  ASSERT_EQ(hysteria->Levels.size(), 1u);
  // The one level left keeps its number 3 and does not become 1.
  EXPECT_EQ(hysteria->Levels[0].Level, 3);
}

// The engine stand-in running a level's document carries loopback traffic (never routed direct)
// through the exit node to this backend; the first level's hop is refused.
TEST_F(DevBackendTest, StandinCarriesTrafficThroughTheExitNode) {
  std::string device;
  auto client = SignIn("tunnel@example.ru", "install-1", &device);
  auto allocation = client->Allocate(kBackground, device, "", true, {});
  ASSERT_TRUE(allocation.ok()) << allocation.error().text();
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "devbackend-tunnel";
  std::filesystem::create_directories(dir);

  // The exit node's counter after the previous level. Each level that leads there must raise it,
  // which shows that the request really went through the node.
  int64_t carried = 0;
  for (const api::Level& level : allocation->Levels) {
    vpn::ConfigInput in;
    in.Level = level;
    in.RoutingPolicy = allocation->RoutingPolicy;
    // Asked for anew for each level. The name and password are then fixed, because the proxy
    // address below has to repeat them.
    in.Probe = vpn::newProbeOptions().value();
    in.Probe.Username = "probe";
    in.Probe.Password = "probe-secret";
    in.LogPath = (dir / "engine.log").string();
    // The same file is rewritten for every level; the engine that was using it has been terminated
    // at the end of the previous round.
    const std::string file = (dir / "tunnel.json").string();
    ASSERT_FALSE(base::WriteFileAtomic(file, vpn::BuildConfig(in).value(), 0600));
    auto engine = base::ChildProcess::Start(ENGINE_STANDIN, {"run", "-c", file});
    ASSERT_TRUE(engine.ok()) << engine.error().text();

    base::http::Options through = Direct();
    through.proxy = [&](const std::string&) { return "http://probe:probe-secret@" + in.Probe.ListenAddr; };
    base::http::Request request;
    request.url = endpoints().api[0] + "/healthz";
    base::Result<base::http::Response> answer = base::Error::New("not tried");
    // The engine needs a moment before its inbound listens, so the request is repeated, with up to
    // 1000 pauses of 10 ms. An engine that has exited fails the test at once and shows its output.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_FALSE((*engine)->Exited()) << (*engine)->Output();
      answer = base::http::Client(through).Do(kBackground, request);
      // Status 0 is treated as no answer yet. Any real status ends the wait, including an error
      // for level 1.
      if (answer.ok() && answer->status != 0) break;  // the probe inbound listens
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // The inbound itself answers, but the hop behind it is refused, so the request completes with
    // some status other than 200.
    if (level.Level == 1) {
      EXPECT_NE(answer->status, 200) << "level 1 leads nowhere";
    } else {
      EXPECT_EQ(answer->status, 200) << "level " << level.Level << ": " << answer->body;
      EXPECT_GT(AdminState()["exit_node"]["carried"].get<int64_t>(), carried);
    }
    // Read after level 1 as well, so level 2 is compared with the count just before it.
    carried = AdminState()["exit_node"]["carried"].get<int64_t>();
    (*engine)->Terminate(5s);
  }
}

// Each row: what the admin changes first, then the allocation asked for and the refusal expected.
struct RefusalCase {
  const char* name;
  const char* admin_path;  // "" for none
  const char* admin_body;
  const char* region;
  const char* transport;  // "" for none
  int status;
  const char* code;
};

// Built on the fixture, so each row starts from an untouched backend and no change an admin row
// makes reaches another row.
class AllocationRefusalTest : public DevBackendTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AllocationRefusalTest, RefusesWithTheContractCode) {
  const RefusalCase& row = GetParam();
  std::string device;
  // Signing in comes before the admin change: the change names the account by this address, and
  // revoking needs a device that is already registered.
  auto client = SignIn("refuse@example.ru", "install-1", &device);
  if (*row.admin_path != '\0') {
    ASSERT_EQ(Admin(row.admin_path, row.admin_body).status, 200);
  }
  std::vector<std::string> transports;
  if (*row.transport != '\0') transports.emplace_back(row.transport);
  auto allocation = client->Allocate(kBackground, device, row.region, false, transports);
  ASSERT_FALSE(allocation.ok());
  const api::Error refused = BackendError(allocation.error());
  EXPECT_EQ(refused.Status, row.status);
  EXPECT_EQ(refused.Code, row.code);
}

// "fi-hel" is refused because a fresh account is a free one, and "wireguard" because no level in
// the catalog has it. The name of a row becomes part of the test's name, so it must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocationRefusalTest,
    ::testing::Values(RefusalCase{"UnknownRegion", "", "", "xx-nowhere", "", 404, "region_not_found"},
                      RefusalCase{"PremiumOnlyRegion", "", "", "fi-hel", "", 403, "region_not_allowed"},
                      RefusalCase{"UnknownTransport", "", "", "nl-ams", "wireguard", 400, "transport_not_supported"},
                      RefusalCase{"RevokedDevice", "/admin/revoke-device", R"({"email":"refuse@example.ru"})", "nl-ams", "", 403,
                                  "device_revoked"},
                      RefusalCase{"QuotaUsedUp", "/admin/quota", R"({"email":"refuse@example.ru","exhaust":true})", "nl-ams", "",
                                  403, "free_quota_exhausted"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DevBackendTest, PremiumAccountGetsPremiumRegionsAndNoLimit) {
  std::string device;
  auto client = SignIn("paid@example.ru", "install-1", &device);
  // Premium is switched on after the sign-in and must count for the session that already exists,
  // without a new login.
  ASSERT_EQ(Admin("/admin/quota", R"({"email":"paid@example.ru","premium":true})").status, 200);
  auto allocation = client->Allocate(kBackground, device, "fi-hel", false, {});
  ASSERT_TRUE(allocation.ok()) << allocation.error().text();
  auto entitlement = client->Entitlement(kBackground);
  ASSERT_TRUE(entitlement.ok());
  EXPECT_EQ(entitlement->AccessPolicy, "paid");
  EXPECT_EQ(entitlement->DeviceLimit, 5);
  // 5000 + 5000 bytes are ten times the free quota of 1000, yet nothing is blocked: a limit of 0
  // means none.
  auto usage = client->ReportUsage(kBackground, device, "fi-hel", 5000, 5000);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->Limit, 0);
  EXPECT_FALSE(usage->Blocked);
}

TEST_F(DevBackendTest, UsageReportsUseUpTheFreeQuota) {
  std::string device;
  auto client = SignIn("quota@example.ru", "install-1", &device);
  // Both directions count: 400 + 200 = 600 of 1000, so the account is not blocked yet.
  auto first = client->ReportUsage(kBackground, device, "nl-ams", 400, 200);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Used, 600);
  EXPECT_EQ(first->Limit, 1000);
  EXPECT_FALSE(first->Blocked);
  // A plain date of ten characters, such as 2030-02-01; the quota starts again on the first of a
  // month.
  EXPECT_EQ(first->ResetDate.size(), 10u);
  EXPECT_TRUE(first->ResetDate.ends_with("-01")) << first->ResetDate;

  // 100 + 300 bring the total to exactly 1000. Reaching the limit already blocks; it need not be
  // exceeded.
  auto second = client->ReportUsage(kBackground, device, "nl-ams", 100, 300);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->Blocked);
  auto state = client->FreeAccessState(kBackground);
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(state->AccessStatus, "exhausted");
  EXPECT_EQ(state->RemainingBytes, 0);
  EXPECT_FALSE(state->RewardedSessionID.has_value());
  // The block is enforced on allocation too, not just reported in the usage answer.
  EXPECT_EQ(BackendError(client->Allocate(kBackground, device, "", true, {}).error()).Code, "free_quota_exhausted");

  const Value reports = AdminState()["usage_reports"];
  // Oldest first: entry 0 is the report of 400 bytes up.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["bytes_up"], 400);
  EXPECT_EQ(reports[0]["status"], 200);
}

// Each row: fault switches, then one request to the first API address and what it must get.
struct FaultCase {
  const char* name;
  const char* faults;
  const char* method;
  const char* path;
  int status;  // 0: the connection is refused
  const char* code;
  // Rows that leave it out get 0, which any elapsed time satisfies.
  std::chrono::milliseconds at_least{0};  // the answer takes at least this long
};

class FaultSwitchTest : public DevBackendTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultSwitchTest, AnswersAsSwitched) {
  const FaultCase& row = GetParam();
  // Signs in before the faults are switched on; otherwise the sign-in requests could run into them
  // and use up a fault that is counted.
  auto client = SignIn("faults@example.ru", "install-1");
  ASSERT_EQ(Admin("/admin/faults", row.faults).status, 200);
  base::http::Request request;
  request.method = row.method;
  request.url = endpoints().api[0] + row.path;
  // Sent on every row, so the 401 of UnauthorizedNext comes from the switch and not from a missing
  // token.
  request.headers.emplace_back("Authorization", "Bearer " + client->Tokens().Access);
  const auto start = std::chrono::steady_clock::now();
  auto answer = http_.Do(kBackground, request);
  EXPECT_GE(std::chrono::steady_clock::now() - start, row.at_least);
  // The error must be a refusal and not, say, a timeout: a host that is down has closed its
  // listener instead of accepting and staying silent.
  if (row.status == 0) {
    ASSERT_FALSE(answer.ok());
    const auto* network = answer.error().As<base::http::NetworkError>();
    ASSERT_NE(network, nullptr) << answer.error().text();
    EXPECT_EQ(network->kind, base::http::NetworkError::Kind::kRefused);
    return;
  }
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, row.status) << answer->body;
  if (*row.code != '\0') {
    EXPECT_EQ(base::json::Parse(answer->body).value()["code"], row.code);
  }
}

// `fail_path` picks the path that fails, and an empty one matches every path. `unauthorized_next`
// strikes a route that needs a token and spares /v1/regions, which is open. The stall row still
// expects 200, just not before 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSwitchTest,
    ::testing::Values(FaultCase{"DownHostRefuses", R"({"down_hosts":[0]})", "GET", "/healthz", 0, ""},
                      FaultCase{"OtherHostDownStillAnswers", R"({"down_hosts":[1]})", "GET", "/healthz", 200, ""},
                      FaultCase{"ServerErrorOnMatchingPath", R"({"fail_5xx":1,"fail_path":"/v1/regions"})", "GET", "/v1/regions",
                                503, "unavailable"},
                      FaultCase{"ServerErrorOnEveryPath", R"({"fail_5xx":1,"fail_path":""})", "GET", "/healthz", 503, "unavailable"},
                      FaultCase{"ServerErrorSparesOtherPaths", R"({"fail_5xx":1,"fail_path":"/v1/usage/report"})", "GET",
                                "/v1/regions", 200, ""},
                      FaultCase{"UnauthorizedNext", R"({"unauthorized_next":1})", "GET", "/v1/devices", 401, "unauthorized"},
                      FaultCase{"UnauthorizedSparesOpenRoutes", R"({"unauthorized_next":1})", "GET", "/v1/regions", 200, ""},
                      FaultCase{"Stall", R"({"stall_ms":50})", "GET", "/healthz", 200, "", 50ms}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(DevBackendTest, ClientFailsOverToTheFallbackWhileTheFirstHostIsDown) {
  auto client = NewClient();
  ASSERT_EQ(Admin("/admin/faults", R"({"down_hosts":[0]})").status, 200);
  auto regions = client->Regions(kBackground);
  ASSERT_TRUE(regions.ok()) << regions.error().text();
  EXPECT_EQ(regions->size(), 3u);
  // The client has moved to the second address and reports it as the active one.
  EXPECT_EQ(client->ActiveHost(), endpoints().api[1]);

  // The list replaces the earlier one, so an empty list brings every address back. The URL checked
  // next was handed out at the start, so the port must be the old one.
  ASSERT_EQ(Admin("/admin/faults", R"({"down_hosts":[]})").status, 200);
  EXPECT_EQ(Raw("GET", endpoints().api[0] + "/healthz").status, 200) << "listens again on its old port";
  const Value requests = AdminState()["requests"];
  ASSERT_FALSE(requests.empty());
  // The attempt on address 0 was refused before any handler ran, so it left no entry and the
  // journal begins with address 1.
  EXPECT_EQ(requests[0]["host"], 1);
}

// Differs from expired sessions in that the token is still valid and just one answer is a 401. The
// call must succeed all the same, after a single renewal.
TEST_F(DevBackendTest, UnauthorizedNextCostsTheClientOneRenewal) {
  auto client = SignIn("renew@example.ru", "install-1");
  ASSERT_EQ(Admin("/admin/faults", R"({"unauthorized_next":1})").status, 200);
  auto devices = client->Devices(kBackground);
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  EXPECT_EQ(AdminState()["refreshes"], 1);
}

TEST_F(DevBackendTest, ExitNodeStopsAndStartsOnItsPort) {
  const std::string address = endpoints().exit_node;
  // The port is kept from before the stop, so the dials below check the same one while the node is
  // down and after it is back.
  const int port = std::stoi(address.substr(address.find(':') + 1));
  ASSERT_TRUE(devnet::DialTCP("127.0.0.1", port, 2s).ok());
  ASSERT_EQ(Admin("/admin/exit-node", R"({"up":false})").status, 200);
  EXPECT_FALSE(devnet::DialTCP("127.0.0.1", port, 2s).ok());
  EXPECT_EQ(AdminState()["exit_node"]["up"], false);
  ASSERT_EQ(Admin("/admin/exit-node", R"({"up":true})").status, 200);
  EXPECT_TRUE(devnet::DialTCP("127.0.0.1", port, 2s).ok());
  // The address stays the same over a restart, so levels handed out earlier still point at the
  // node.
  EXPECT_EQ(AdminState()["exit_node"]["address"], address);
}

TEST_F(DevBackendTest, PayloadGivesTheAskedBytesWithinItsBounds) {
  const std::string payload = endpoints().api[0] + "/dev/payload";
  const base::http::Response ten = Raw("GET", payload + "?bytes=10");
  ASSERT_EQ(ten.status, 200);
  EXPECT_EQ(base::json::Parse(ten.body).value()["padding"], std::string(10, '.'));
  // Without `bytes` the padding is 2^20 = 1048576 characters, and the JSON around it adds 30,
  // which makes 1048606.
  EXPECT_EQ(Raw("GET", payload).body.size(), (size_t{1} << 20) + 30) << "1 MiB and its wrapping";
  // 67108865 is one more than 64 MiB and is refused, as are a negative number and a word. An empty
  // value counts as not given and gets the default size, hence 200.
  for (const char* wrong : {"-1", "67108865", "ten", ""}) {
    EXPECT_EQ(Raw("GET", payload + "?bytes=" + wrong).status, std::string(wrong).empty() ? 200 : 400) << wrong;
  }
}

TEST_F(DevBackendTest, AdminNeedsItsToken) {
  EXPECT_EQ(Raw("GET", endpoints().admin + "/admin/state").status, 401);
  EXPECT_EQ(Raw("POST", endpoints().admin + "/admin/faults", R"({"down_hosts":[0]})", "wrong").status, 401);
  // The request above asked for address 0 to go down. That it still answers shows the refused call
  // changed nothing.
  EXPECT_EQ(Raw("GET", endpoints().api[0] + "/healthz").status, 200);
}

TEST_F(DevBackendTest, PolicyChangesReachTheClientAndEventsAreKept) {
  auto client = SignIn("policy@example.ru", "install-1");
  ASSERT_EQ(Admin("/admin/policy", R"({"notice":"Плановые работы","update_required":true})").status, 200);
  auto policy = client->Policy(kBackground);
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  EXPECT_EQ(policy->Notice, "Плановые работы");
  EXPECT_TRUE(policy->UpdateRequired);
  // Not named in the change above, so it keeps its value: fields left out of the body are not
  // reset.
  EXPECT_TRUE(policy->FreeTierEnabled);

  api::VPNEvent event;
  event.EventType = "connect";
  event.Level = 2;
  event.Region = "nl-ams";
  ASSERT_FALSE(client->ReportVPNEvent(kBackground, event));
  const Value events = AdminState()["events"];
  ASSERT_EQ(events.size(), 1u);
  // The whole object is compared, so an event field that was left unset must not turn up in what
  // the backend keeps.
  EXPECT_EQ(events[0], (Value{{"event_type", "connect"}, {"level", 2}, {"region", "nl-ams"}}));
}

// The program itself: the ready line, HTTPS with the certificate it made, the end on SIGTERM.
TEST(DevBackendProgramTest, ServesHttpsWithItsCertificateAndEndsOnSigterm) {
  auto child = base::ChildProcess::Start(DEVBACKEND, {"--hosts", "1"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  base::ChildProcess& program = **child;
  std::string ready;
  // Waits for the ready line with up to 1000 pauses of 10 ms; a program that has ended fails the
  // test at once with its output.
  for (int i = 0; i < 1000 && ready.empty(); ++i) {
    ASSERT_FALSE(program.Exited()) << program.Output();
    const std::string output = program.Output();
    // Output may arrive in pieces and hold other lines too. The line is taken once its newline is
    // there, so half a JSON text is never parsed.
    if (auto start = output.find("{\"api\""); start != std::string::npos && output.find('\n', start) != std::string::npos) {
      ready = output.substr(start, output.find('\n', start) - start);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  auto line = base::json::Parse(ready);
  ASSERT_TRUE(line.ok()) << program.Output();
  const std::string api = (*line)["api"][0];
  const std::string ca_file = (*line)["ca_file"];
  ASSERT_TRUE(api.starts_with("https://127.0.0.1:")) << ready;
  // Readable and writable by the owner alone, mode 0600 as StartCertificate writes it.
  EXPECT_EQ(std::filesystem::status(ca_file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Reached as `name`, the certificate checked against that name.
  const std::string port = api.substr(api.rfind(':') + 1);
  auto get_as = [&](const std::string& name) {
    base::http::Request request;
    request.url = "https://" + name + ":" + port + "/healthz";
    request.connect_to = {name + ":" + port + ":127.0.0.1:" + port};
    return base::http::Client(Direct()).Do(kBackground, request);
  };
  // Must run before TrustExtraCertificates below: that call takes no client, so its effect reaches
  // the ones made later.
  auto untrusted = get_as("127.0.0.1");
  ASSERT_FALSE(untrusted.ok()) << "trusted only through its file";
  ASSERT_NE(untrusted.error().As<base::http::NetworkError>(), nullptr) << untrusted.error().text();
  EXPECT_EQ(untrusted.error().As<base::http::NetworkError>()->kind, base::http::NetworkError::Kind::kTLS);

  ASSERT_FALSE(base::http::TrustExtraCertificates(ca_file));
  // The two names in the certificate's subjectAltName, one an IP entry and one a DNS entry; each
  // kind is matched separately.
  for (const char* name : {"127.0.0.1", "localhost"}) {
    auto answer = get_as(name);
    ASSERT_TRUE(answer.ok()) << name << ": " << answer.error().text();
    EXPECT_EQ(answer->body, R"({"status":"ok"})");
  }
  // The certificate is trusted by now, so this can fail on the name alone.
  EXPECT_FALSE(get_as("example.com").ok()) << "a name it was not made for";
  api::Options options;
  options.timeout = 10s;
  // The real client goes over HTTPS too, without being given the file: the trust added above
  // covers it.
  auto client = api::New({api}, "windows/1.6.4", options);
  auto code = client->RequestOTP(kBackground, "tls@example.ru", "install-1");
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_FALSE(code->DebugOTP.empty());

  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGTERM), 0);
  auto status = program.Wait(10s);
  ASSERT_TRUE(status.has_value());
  // Success means an ordinary exit. Death by the signal would not count, so the program has to
  // handle SIGTERM and shut down itself.
  EXPECT_TRUE(status->Success()) << status->Text() << "\n" << program.Output();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ca_file).parent_path())) << "its own folder goes at exit";
}

}  // namespace
}  // namespace vantrel::devbackend
