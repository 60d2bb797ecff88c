// Every /api/ route over real loopback HTTP, carrying the token, against the real App: each call
// must reach its App operation and leave that operation's effect behind (the published State, the
// store's record, the backend's request log, the engines, the server's own flags).
#include "ui/app_core.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/records_json.h"
#include "app/test_support.h"
#include "base/json.h"
#include "control_server/server_fixture.h"
#include "support/raw_client.h"
#include "ui/server.h"

namespace vantrel::ui {
namespace {

using namespace std::chrono_literals;
using app::testing::Body;
using app::testing::CaseName;
using app::testing::ErrorJSON;
using app::testing::EventsOf;
using app::testing::Eventually;
using app::testing::FakeBypass;
using app::testing::RequestsTo;
using app::testing::TokenPairJSON;
using base::http::Response;

constexpr const char* kNetworkSentence = "Сервер недоступен. Проверьте интернет и попробуйте ещё раз.";

class AppCoreTest;

// How a row calls its route.
enum class Send { kGet, kPost, kEventStream };

struct RouteCase {
  std::string name{};
  Send send = Send::kPost;
  std::string route{};
  std::string body{};
  // Runs on the built App before the call: a session to end, a bypass engine to stop, …
  std::function<void(AppCoreTest&)> arrange{};
  int status = 200;
  std::string answer{};  // the exact answer body; empty: the effect check reads it
  std::function<void(AppCoreTest&, const Response&)> effect{};

  friend void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }
};

// A signed-in person (device "device-1") with an App over the scripted engine, a bypass
// controller with one installed release, and the control server over it.
class AppCoreTest : public app::testing::SessionTest {
 public:
  static std::vector<RouteCase> RouteCases();

 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(store_->Update([](store::State& saved) {
      saved.DeviceID = "device-1";
      saved.Email = "anna@example.com";
      saved.ZapretStrategy = "general";
    }));
    installationID_ = store_->State().InstallationID;

    app::Options options;
    options.elevated = true;
    options.zapret = bypass_;
    options.openExternal = [this](const std::string& target) {
      std::lock_guard lock(openedMu_);
      opened_.push_back(target);
      return base::Error{};
    };
    options.beforeWipe = [this] { ++wipes_; };
    options.autostartGet = [this] { return autostart_.load(); };
    options.autostartSet = [this](bool on) {
      autostart_ = on;
      return base::Error{};
    };
    core_ = std::make_unique<AppCore>(Build(std::move(options)));
  }

  void TearDown() override {
    // The server's tasks call into the App: they end first.
    if (server_) {
      EXPECT_FALSE(server_->Close());
    }
    SessionTest::TearDown();
  }

  void Serve(ServerOptions options) {
    ServedPage page;
    ServePage(*core_, std::move(options), page);
    server_ = std::move(page.server);
    port_ = page.port;
    token_ = std::move(page.token);
  }

  TestClient::Answer Call(Send send, const std::string& route, const std::string& body) {
    const TestClient::Headers token = {{"X-Vantrel-Token", token_}};
    switch (send) {
      case Send::kGet:
        return TestClient(port_).Get(route, token);
      case Send::kPost:
        return TestClient(port_).Post(route, token, body, "application/json");
      case Send::kEventStream:
        return FirstFrame(route);
    }
    return base::Error::New("неизвестный способ вызова");
  }

  // The status of the stream's head and the JSON of its first frame as the answer's body.
  TestClient::Answer FirstFrame(const std::string& route) {
    vantrel::testing::RawClient socket(port_);
    if (!socket.Send("GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vantrel-Token: " + token_ + "\r\n\r\n")) {
      return base::Error::New("поток событий: соединения нет");
    }
    // The head ends with "\r\n\r\n"; the first "\n\n" ends the first frame.
    const std::string got = socket.ReadUntil("\n\n", 10s);
    const size_t data = got.find("data: ", got.find("\r\n\r\n"));
    const size_t end = got.find("\n\n", data);
    if (got.size() < 12 || data == std::string::npos || end == std::string::npos) {
      return base::Error::New("поток событий: нет первого кадра: " + got);
    }
    Response answer;
    answer.status = std::stoi(got.substr(9, 3));
    answer.body = got.substr(data + 6, end - data - 6);
    return answer;
  }

  // A connected session, as an earlier press of the button left it.
  void Connect() {
    ASSERT_FALSE(app_->Connect(base::Context::Background()));
    ASSERT_EQ(app_->State().Status, app::Status::kConnected);
  }

  app::State Published() const { return app_->StateWithZapret(); }

  static base::json::Value JSON(const Response& answer) {
    base::Result<base::json::Value> parsed = base::json::Parse(answer.body);
    EXPECT_TRUE(parsed.ok()) << answer.body;
    return parsed.ok() ? *parsed : base::json::Value{};
  }

  std::vector<std::string> Opened() {
    std::lock_guard lock(openedMu_);
    return opened_;
  }

  bool QuitRequested() const { return server_->QuitRequested().Done(); }

  static app::BypassStatus InstalledRelease() {
    app::BypassStatus status;
    status.Installed = "1.2";
    status.Strategy = "general";
    status.Strategies = {{"general", "Основной", true}, {"alt", "Запасной", false}};
    return status;
  }

  std::shared_ptr<FakeBypass> bypass_ = std::make_shared<FakeBypass>(InstalledRelease());
  std::shared_ptr<api::testing::Gate> updateGate_ = std::make_shared<api::testing::Gate>();
  std::atomic<bool> autostart_{false};
  std::atomic<int> wipes_{0};
  std::mutex openedMu_;
  std::vector<std::string> opened_;  // openedMu_
  std::string installationID_;
  std::unique_ptr<AppCore> core_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string token_;
};

std::vector<RouteCase> AppCoreTest::RouteCases() {
  // The event of `type` the backend received last, once it arrived.
  const auto lastEvent = [](AppCoreTest& t, std::string_view type) {
    EXPECT_TRUE(Eventually([&] { return !EventsOf(t.backend_, type).empty(); })) << type;
    const auto events = EventsOf(t.backend_, type);
    return events.empty() ? base::json::Value{} : events.back();
  };
  const auto connect = [](AppCoreTest& t) { t.Connect(); };
  const auto startBypass = [](AppCoreTest& t) { ASSERT_FALSE(t.app_->StartZapret(base::Context::Background())); };

  return {
      {.name = "State",
       .send = Send::kGet,
       .route = "/api/state",
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             EXPECT_EQ(answer.body, app::MarshalState(t.Published()) + "\n");
             const base::json::Value state = JSON(answer);
             EXPECT_EQ(state["status"], "idle");
             EXPECT_EQ(state["email"], "anna@example.com");
             EXPECT_EQ(state["zapret"]["version"], "1.2") << "the bypass part is filled in";
             EXPECT_EQ(state["zapret"]["strategies"].size(), 2u);
           }},
      {.name = "EventsFirstFrame",
       .send = Send::kEventStream,
       .route = "/api/events",
       .effect =
           [](AppCoreTest& t, const Response& frame) {
             EXPECT_EQ(frame.body, app::MarshalState(t.Published()));
             EXPECT_EQ(JSON(frame)["zapret"]["strategy"], "general");
           }},
      {.name = "LoginRequest",
       .route = "/api/login/request",
       .body = R"({"email":"  Anna@Example.COM "})",
       .arrange =
           [](AppCoreTest& t) {
             t.backend_.Reply("POST", "/v1/auth/email/request", 200,
                              R"({"request_id":"req-1","ttl_seconds":300,"delivery_hint":"a***@example.com",)"
                              R"("debug_otp":"123456"})");
           },
       .answer = R"({"debug_otp":"123456","request_id":"req-1","ttl_seconds":300})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             const auto sent = RequestsTo(t.backend_, "POST", "/v1/auth/email/request");
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(Body(sent[0])["email"], "anna@example.com");
             EXPECT_EQ(Body(sent[0])["device_installation_id"], t.installationID_);
           }},
      {.name = "LoginVerify",
       .route = "/api/login/verify",
       .body = R"({"email":"Boris@Example.com","request_id":"req-1","code":"654321"})",
       .arrange =
           [](AppCoreTest& t) {
             t.client_->ClearTokens();
             t.backend_.Reply("POST", "/v1/auth/email/verify", 200, TokenPairJSON("access-2", "dev-7"));
           },
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             const base::json::Value state = JSON(answer);
             EXPECT_EQ(state["status"], "idle");
             EXPECT_EQ(state["email"], "boris@example.com");
             const auto sent = RequestsTo(t.backend_, "POST", "/v1/auth/email/verify");
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(Body(sent[0])["request_id"], "req-1");
             EXPECT_EQ(Body(sent[0])["otp_code"], "654321");
             EXPECT_EQ(t.store_->State().DeviceID, "dev-7");
             EXPECT_EQ(t.store_->State().Email, "boris@example.com");
             EXPECT_TRUE(t.TokensFileExists()) << "the new session is saved";
           }},
      {.name = "Logout",
       .route = "/api/logout",
       .arrange = [](AppCoreTest& t) { t.backend_.Reply("POST", "/v1/auth/logout", 200, "{}"); },
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             EXPECT_EQ(JSON(answer)["status"], "signed_out");
             const auto sent = RequestsTo(t.backend_, "POST", "/v1/auth/logout");
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(Body(sent[0])["refresh_token"], "refresh-1");
             EXPECT_FALSE(t.client_->Authenticated());
             EXPECT_EQ(t.store_->State().DeviceID, "");
             EXPECT_EQ(t.store_->State().Email, "");
           }},
      {.name = "Regions",
       .send = Send::kGet,
       .route = "/api/regions",
       .arrange =
           [](AppCoreTest& t) {
             t.backend_.Reply("GET", "/v1/regions", 200,
                              R"({"regions":[{"id":"nl-ams","name":"Нидерланды","country_code":"NL",)"
                              R"("free_enabled":true,"premium_enabled":true,"enabled":true}]})");
           },
       .answer = R"({"regions":[{"id":"nl-ams","name":"Нидерланды","country_code":"NL","free_enabled":true,)"
                 R"("premium_enabled":true,"enabled":true}]})",
       .effect = [](AppCoreTest& t, const Response&) { EXPECT_EQ(t.backend_.Count("GET", "/v1/regions"), 1); }},
      {.name = "Devices",
       .send = Send::kGet,
       .route = "/api/devices",
       .arrange =
           [](AppCoreTest& t) {
             t.backend_.Reply("GET", "/v1/devices", 200,
                              R"({"devices":[{"id":"device-1","device_name":" Ноутбук ","platform":"windows"},)"
                              R"({"id":"dev-2","device_name":"Телефон","platform":"android"}]})");
           },
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             const base::json::Value devices = JSON(answer)["devices"];
             ASSERT_EQ(devices.size(), 2u) << answer.body;
             EXPECT_EQ(devices[0]["name"], "Ноутбук");
             EXPECT_EQ(devices[0]["current"], true) << "this installation";
             EXPECT_EQ(devices[1]["current"], false);
             EXPECT_EQ(RequestsTo(t.backend_, "GET", "/v1/devices").at(0).authorization, "Bearer access-1");
           }},
      {.name = "DeviceRevoke",
       .route = "/api/devices/revoke",
       .body = R"({"device_id":" dev-2 "})",
       .arrange = [](AppCoreTest& t) { t.backend_.Reply("POST", "/v1/devices/revoke", 200, "{}"); },
       .answer = R"({"status":"revoked"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             const auto sent = RequestsTo(t.backend_, "POST", "/v1/devices/revoke");
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(Body(sent[0])["device_id"], "dev-2");
           }},
      // A backend refusal comes back with its status, its code and the person's sentence.
      {.name = "DeviceRevokeRefused",
       .route = "/api/devices/revoke",
       .body = R"({"device_id":"dev-2"})",
       .arrange =
           [](AppCoreTest& t) {
             t.backend_.Reply("POST", "/v1/devices/revoke", 403,
                              ErrorJSON("device_limit_exceeded", "too many devices"));
           },
       .status = 403,
       .answer = R"({"code":"device_limit_exceeded",)"
                 R"("error":"Занято максимальное число устройств. Освободите место в личном кабинете."})",
       .effect = [](AppCoreTest& t, const Response&) { EXPECT_EQ(t.backend_.Count("POST", "/v1/devices/revoke"), 1); }},
      {.name = "Wipe",
       .route = "/api/wipe",
       .answer = R"({"status":"wiped"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             EXPECT_EQ(t.wipes_.load(), 1);
             EXPECT_FALSE(t.client_->Authenticated());
             const store::State fresh = t.store_->State();
             EXPECT_EQ(fresh.Email, "");
             EXPECT_NE(fresh.InstallationID, t.installationID_) << "a fresh record";
             EXPECT_TRUE(Eventually([&] { return t.QuitRequested(); })) << "the window closes after a wipe";
           }},
      {.name = "Connect",
       .route = "/api/connect",
       .status = 202,
       .answer = R"({"status":"connecting"})",
       .effect =
           [lastEvent](AppCoreTest& t, const Response&) {
             EXPECT_TRUE(Eventually([&] { return t.Published().Status == app::Status::kConnected; }));
             EXPECT_EQ(t.engine_->Starts(), std::vector<int64_t>{1});
             EXPECT_EQ(t.backend_.Count("POST", "/v1/transport/session/allocate"), 1);
             EXPECT_EQ(lastEvent(t, "connect")["region"], "de-fra");
           }},
      {.name = "Disconnect",
       .route = "/api/disconnect",
       .arrange = connect,
       .status = 202,
       .answer = R"({"status":"disconnecting"})",
       .effect =
           [lastEvent](AppCoreTest& t, const Response&) {
             EXPECT_TRUE(Eventually([&] { return t.Published().Status == app::Status::kIdle; }));
             EXPECT_FALSE(t.engine_->Running());
             EXPECT_EQ(lastEvent(t, "disconnect")["disconnect_reason"], "user");
           }},
      {.name = "Region",
       .route = "/api/region",
       .body = R"({"region_id":" nl-ams "})",
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             const base::json::Value state = JSON(answer);
             EXPECT_EQ(state["region_id"], "nl-ams");
             EXPECT_EQ(state["auto_region"], false);
             EXPECT_EQ(t.store_->State().LastRegionID, "nl-ams");
             EXPECT_FALSE(t.store_->State().AutoRegion);
           }},
      {.name = "Transport",
       .route = "/api/transport",
       .body = R"({"transport":" HYSTERIA2 "})",
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             EXPECT_EQ(JSON(answer)["transport_choice"], "hysteria2");
             EXPECT_EQ(t.store_->State().Transport, "hysteria2");
           }},
      {.name = "TransportUnknown",
       .route = "/api/transport",
       .body = R"({"transport":"wireguard"})",
       .status = 400,
       .answer = R"({"code":"","error":"неизвестный протокол \"wireguard\""})",
       .effect = [](AppCoreTest& t, const Response&) { EXPECT_EQ(t.store_->State().Transport, ""); }},
      {.name = "Settings",
       .route = "/api/settings",
       .body = R"({"block_on_drop":false,"autostart":true})",
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             const base::json::Value state = JSON(answer);
             EXPECT_EQ(state["block_on_drop"], false);
             EXPECT_EQ(state["autostart"], true);
             EXPECT_EQ(t.store_->State().BlockOnDrop, std::optional<bool>(false));
             EXPECT_TRUE(t.autostart_.load());
           }},
      {.name = "Open",
       .route = "/api/open",
       .body = R"({"target":"logs"})",
       .answer = R"({"status":"opened"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             const std::string folder = std::filesystem::path(t.settingsDir_).lexically_normal().string();
             EXPECT_EQ(t.Opened(), std::vector<std::string>{folder});
           }},
      {.name = "UpdateDismiss",
       .route = "/api/update/dismiss",
       .arrange =
           [](AppCoreTest& t) {
             t.backend_.Reply("GET", "/v1/commerce/config", 200,
                              R"({"commerce_config":{"app_policy":{"latest_version_code_windows":10700,)"
                              R"("update_url":"https://example.com/update","free_tier_enabled":true}}})");
             app::AppTestPeer::RefreshPolicy(*t.app_, base::Context::Background());
             ASSERT_TRUE(t.Published().UpdateAvailable);
           },
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             EXPECT_EQ(JSON(answer)["update_available"], false);
             EXPECT_EQ(t.store_->State().SeenUpdateVersionCode, 10700);
           }},
      {.name = "Mode",
       .route = "/api/mode",
       .body = R"({"mode":" Zapret "})",
       .arrange = connect,
       .effect =
           [lastEvent](AppCoreTest& t, const Response& answer) {
             const base::json::Value state = JSON(answer);
             EXPECT_EQ(state["mode"], "zapret");
             EXPECT_EQ(state["status"], "idle") << "the tunnel gives way to the bypass engine";
             EXPECT_EQ(t.store_->State().Mode, "zapret");
             EXPECT_FALSE(t.engine_->Running());
             EXPECT_EQ(lastEvent(t, "disconnect")["disconnect_reason"], "mode_switch");
           }},
      {.name = "ZapretStart",
       .route = "/api/zapret/start",
       .arrange =
           [](AppCoreTest& t) {
             ASSERT_FALSE(t.store_->Update([](store::State& saved) { saved.ZapretStrategy = "alt"; }));
           },
       .status = 202,
       .answer = R"({"status":"starting"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             EXPECT_TRUE(Eventually([&] { return t.Published().Zapret.Running; }));
             EXPECT_EQ(t.bypass_->Calls(), std::vector<std::string>{"Start alt"});
             EXPECT_EQ(t.Published().Zapret.Strategy, "alt");
           }},
      {.name = "ZapretStop",
       .route = "/api/zapret/stop",
       .arrange = startBypass,
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             EXPECT_EQ(JSON(answer)["zapret"]["running"], false);
             EXPECT_EQ(t.bypass_->Calls(), (std::vector<std::string>{"Start general", "Stop"}));
           }},
      {.name = "ZapretStrategy",
       .route = "/api/zapret/strategy",
       .body = R"({"strategy":"alt"})",
       .arrange = startBypass,
       .effect =
           [](AppCoreTest& t, const Response& answer) {
             const base::json::Value zapret = JSON(answer)["zapret"];
             EXPECT_EQ(zapret["strategy"], "alt");
             EXPECT_EQ(zapret["running"], true);
             EXPECT_EQ(t.store_->State().ZapretStrategy, "alt");
             EXPECT_EQ(t.bypass_->Calls(), (std::vector<std::string>{"Start general", "Start alt"}))
                 << "a running engine restarts with the new strategy";
           }},
      {.name = "ZapretUpdate",
       .route = "/api/zapret/update",
       .arrange =
           [](AppCoreTest& t) {
             t.bypass_->OnUpdate([gate = t.updateGate_](const base::Context& ctx, const app::ProgressFunc& progress) {
               progress(50, 100);
               gate->Wait(ctx);
               return base::Error{};
             });
           },
       .status = 202,
       .answer = R"({"status":"updating"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             EXPECT_TRUE(Eventually([&] {
               const app::ZapretState zapret = t.Published().Zapret;
               return zapret.Updating && zapret.UpdateProgress == 0.5;
             })) << "the progress is published while the update runs";
             t.updateGate_->Open();
             EXPECT_TRUE(Eventually([&] { return !t.Published().Zapret.Updating; }));
             EXPECT_EQ(t.bypass_->Calls(), std::vector<std::string>{"Update"});
             EXPECT_EQ(t.Published().ErrorCode, "");
           }},
      {.name = "Quit",
       .route = "/api/quit",
       .answer = R"({"status":"quitting"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             EXPECT_TRUE(Eventually([&] { return t.QuitRequested(); }));
             EXPECT_FALSE(t.server_->ElevateRequested());
             EXPECT_EQ(t.Published().Status, app::Status::kIdle) << "the App is left to the program's end";
           }},
      {.name = "Elevate",
       .route = "/api/elevate",
       .answer = R"({"status":"relaunching"})",
       .effect =
           [](AppCoreTest& t, const Response&) {
             EXPECT_TRUE(t.server_->ElevateRequested());
             EXPECT_TRUE(Eventually([&] { return t.QuitRequested(); }));
           }},
  };
}

// The task routes get time limits short enough for a test, long enough for a busy machine.
ServerOptions ShortLimits() {
  ServerOptions options;
  options.connectTimeout = 10s;
  options.zapretStartTimeout = 10s;
  options.zapretUpdateTimeout = 10s;
  return options;
}

class AppCoreRouteTest : public AppCoreTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(AppCoreRouteTest, TheRouteReachesItsOperation) {
  const RouteCase& c = GetParam();
  Serve(ShortLimits());
  ASSERT_FALSE(HasFatalFailure());
  if (c.arrange) c.arrange(*this);
  ASSERT_FALSE(HasFatalFailure());

  auto answer = Call(c.send, c.route, c.body);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, c.status) << answer->body;
  if (!c.answer.empty()) {
    EXPECT_EQ(answer->body, c.answer + "\n");
  }
  c.effect(*this, *answer);
}

INSTANTIATE_TEST_SUITE_P(Routes, AppCoreRouteTest, ::testing::ValuesIn(AppCoreTest::RouteCases()), CaseName());

TEST_F(AppCoreTest, TheConnectLimitEndsAnAttemptThatHangs) {
  constexpr base::Duration kLimit = 300ms;
  // The allocation never comes: the request waits until the attempt gives it up.
  auto stalled = std::make_shared<api::testing::Gate>();
  backend_.Handle("POST", "/v1/transport/session/allocate",
                  [stalled](const net::Request& req, net::Response&) { stalled->Wait(req.ctx); });
  ServerOptions options = ShortLimits();
  options.connectTimeout = kLimit;
  Serve(options);
  ASSERT_FALSE(HasFatalFailure());

  const auto started = std::chrono::steady_clock::now();
  auto answer = Call(Send::kPost, "/api/connect", "");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 202);
  // Well before the backend client's own 10 s limit.
  ASSERT_TRUE(Eventually([&] { return Published().Message == kNetworkSentence; }, 5s)) << Published().Message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
  const app::State state = Published();
  EXPECT_EQ(state.Status, app::Status::kIdle);
  EXPECT_EQ(state.ErrorCode, "");
  EXPECT_TRUE(engine_->Starts().empty());
}

}  // namespace
}  // namespace vantrel::ui
