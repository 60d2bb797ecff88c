// Each /api/ route: the operation it calls, with what, and what it answers.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/error.h"
#include "app/messages.h"
#include "app/records_json.h"
#include "base/json.h"
#include "base/time.h"
#include "control_server/server_fixture.h"
#include "ui/answers.h"

namespace vantrel::ui {
namespace {

using namespace std::chrono_literals;
using Arg = FakeCore::Arg;
using Call = FakeCore::Call;


// Runs the routes over HTTP against a server whose core is a fake. The fake records its calls with
// their arguments, and SetBehaviour makes an operation return a chosen result, fail or run a hook.
// Tests therefore check both ends: what the client was answered and what the core was asked to do.
class RoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    app::State state;
    state.Status = app::Status::kIdle;
    state.Email = "anna@example.com";
    state.Message = "<b>&</b>";
    // The State is set before the server starts, so the first request already finds it. Its
    // message has HTML characters for the escaping test.
    core_.SetState(state);
    StartServer();
  }

  // Built from the fake's State at the moment of the call, so it must be called after the request
  // whose answer it is compared with. The newline is part of the answer's body.
  std::string StateAnswer() { return app::MarshalState(core_.StateWithZapret()) + "\n"; }
};

TEST_F(RoutesTest, TheStateIsTheCoresRecordWithHTMLSignificantCharactersEscaped) {
  auto answer = Get("/api/state");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->header("Cache-Control"), "no-store");
  EXPECT_EQ(answer->body, StateAnswer());
  // StateAnswer uses the core's own marshalling, so these two literal checks are what pins the
  // escaping and the order of the first keys.
  EXPECT_NE(answer->body.find(R"("message":"\u003cb\u003e\u0026\u003c/b\u003e")"), std::string::npos) << answer->body;
  EXPECT_TRUE(answer->body.starts_with(R"({"status":"idle","email":"anna@example.com",)")) << answer->body;
}

TEST_F(RoutesTest, CommandsCallTheirOperationWithTheBodysValues) {
  struct Case {
    std::string route;
    std::string body;
    Call call;
    int status;
    std::string answer;  // "state": the State
  };
  // The edges here: an unknown field is ignored, the region id is trimmed while the transport
  // keeps its blanks, and a missing field or a null body reaches the core as an empty string.
  // Logout, stop and dismiss take an empty body because they do not decode one.
  const std::vector<Case> cases = {
      {"/api/login/verify", R"({"email":"a@b.c","request_id":"r1","code":"123456","extra":[1]})",
       {"SignIn", {"a@b.c", "r1", "123456"}}, 200, "state"},
      {"/api/logout", "", {"SignOut", {}}, 200, "state"},
      {"/api/region", R"({"region_id":" \t de \n"})", {"SetRegion", {"de"}}, 200, "state"},
      {"/api/region", R"({})", {"SetRegion", {""}}, 200, "state"},
      {"/api/transport", R"({"transport":" Vless "})", {"SetTransport", {" Vless "}}, 200, "state"},
      {"/api/devices/revoke", R"({"device_id":"d2"})", {"RevokeDevice", {"d2"}}, 200, R"({"status":"revoked"})"},
      {"/api/open", R"({"target":"premium"})", {"OpenLink", {"premium"}}, 200, R"({"status":"opened"})"},
      {"/api/mode", R"({"mode":"zapret"})", {"SetMode", {"zapret"}}, 200, "state"},
      {"/api/zapret/stop", "", {"StopZapret", {}}, 200, "state"},
      {"/api/zapret/strategy", R"({"strategy":"general_alt"})", {"SetZapretStrategy", {"general_alt"}}, 200, "state"},
      {"/api/update/dismiss", "", {"DismissUpdateHint", {}}, 200, "state"},
      // Anything after the first value is not read.
      {"/api/mode", R"({"mode":"x"} trailing)", {"SetMode", {"x"}}, 200, "state"},
      {"/api/mode", R"(null)", {"SetMode", {""}}, 200, "state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    // The calls pile up over the cases, so the count before the request shows that exactly one was
    // added, and the last one is compared in full.
    size_t before = core_.Calls().size();
    auto answer = Post(c.route, c.body);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer == "state" ? StateAnswer() : c.answer + "\n");
    auto calls = core_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.call);
  }
}

TEST_F(RoutesTest, TheCodeRequestAnswerHasSortedKeysAndNoDeliveryHint) {
  // The third value, "email", is the delivery hint. The exact body below shows that it is left
  // out.
  core_.SetBehaviour("RequestCode", {.otp = api::OTPRequest{"req-7", 600, "email", "123456"}});
  auto answer = Post("/api/login/request", R"({"email":"anna@example.com"})");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"debug_otp\":\"123456\",\"request_id\":\"req-7\",\"ttl_seconds\":600}\n");
  EXPECT_EQ(core_.CallsOf("RequestCode").at(0).args, std::vector<Arg>{"anna@example.com"});
}

TEST_F(RoutesTest, ListsCarryTheRecordsInTheirOwnForm) {
  // No regions are set yet, and the list must still be [] so that the screen can loop over it.
  auto empty = Get("/api/regions");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->body, "{\"regions\":[]}\n");

  core_.SetBehaviour("Regions", {.regions = std::vector{api::Region{"de", "Германия", "DE", true, true, true}}});
  auto regions = Get("/api/regions");
  ASSERT_TRUE(regions.ok()) << regions.error().text();
  EXPECT_EQ(regions->body,
            R"({"regions":[{"id":"de","name":"Германия","country_code":"DE","free_enabled":true,)"
            R"("premium_enabled":true,"enabled":true}]})"
            "\n");

  // The half second and the +03:00 offset must come back exactly as given, not converted to UTC.
  auto seen = base::ParseRFC3339("2026-03-05T12:00:00.5+03:00");
  ASSERT_TRUE(seen.ok());
  // The second device has nothing but an id, so its other fields show their defaults: empty
  // strings, false and the zero time of year 1.
  core_.SetBehaviour("Devices",
                    {.devices = std::vector{app::DeviceView{"d1", "Ноутбук", "windows", "1.6.4", *seen, true},
                                            app::DeviceView{"d2"}}});
  auto devices = Get("/api/devices");
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  EXPECT_EQ(devices->body,
            R"({"devices":[{"id":"d1","name":"Ноутбук","platform":"windows","app_version":"1.6.4",)"
            R"("last_seen_at":"2026-03-05T12:00:00.5+03:00","current":true},)"
            R"({"id":"d2","name":"","platform":"","app_version":"","last_seen_at":"0001-01-01T00:00:00Z","current":false}]})"
            "\n");
}

TEST_F(RoutesTest, SettingsSetsWhatIsPresentInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    std::string body;
    std::vector<Call> calls;
    int status;
  };
  // The third body names autostart first, yet SetBlockOnDrop must be called first. A value of the
  // wrong type fails the whole body before either setting is touched.
  const std::vector<Case> cases = {
      {"{}", {}, 200},
      {R"({"block_on_drop":null,"autostart":null})", {}, 200},
      {R"({"autostart":true,"block_on_drop":false})",
       {{"SetBlockOnDrop", {false}}, {"SetAutostart", {true}}}, 200},
      {R"({"autostart":false})", {{"SetAutostart", {false}}}, 200},
      {R"({"block_on_drop":"yes"})", {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = core_.Calls().size();
    auto answer = Post("/api/settings", c.body);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, StateAnswer());
    }
    auto calls = core_.Calls();
    // The slice from `before` to the end holds the calls of this request alone, so an empty
    // expected list means that the core was not touched.
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<long>(before), calls.end()), c.calls);
  }

  // The first setting now fails although both are present. The single recorded call shows that
  // autostart was not attempted.
  core_.SetBehaviour("SetBlockOnDrop", {.error = base::Error::New("store: запись не удалась")});
  size_t before = core_.Calls().size();
  auto failed = Post("/api/settings", R"({"block_on_drop":true,"autostart":true})");
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(failed->body, "{\"code\":\"\",\"error\":\"store: запись не удалась\"}\n");
  auto calls = core_.Calls();
  EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<Call>{{"SetBlockOnDrop", {true}}}));
}

TEST_F(RoutesTest, ABackendRefusalIsAnsweredWithItsStatusCodeAndThePersonsWords) {
  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  api::Error limit{409, "device_limit_exceeded", "too many devices", true};
  api::Error unavailable{503, "", "HTTP 503", false};
  api::Error odd{302, "moved", "", false};
  // The second case wraps the first error with %w and must still give 409 and its code, so the
  // backend error has to be found through the wrapping. The 302 case becomes 400 but keeps its
  // code "moved", and an error that is not from the backend gives 400 with an empty code.
  const std::vector<Case> cases = {
      {limit.err(), 409, "device_limit_exceeded"},
      {base::Error::Errorf("app: отвязать не удалось: %w", {limit.err()}), 409, "device_limit_exceeded"},
      {unavailable.err(), 503, ""},
      {odd.err(), 400, "moved"},  // a status under 400 is no refusal status
      {base::Error::New("vpn: что-то своё"), 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    core_.SetBehaviour("RevokeDevice", {.error = c.err});
    auto answer = Post("/api/devices/revoke", R"({"device_id":"d1"})");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, c.status);
    // The text is expected through HumanError, so this checks that the route uses that function
    // and not how the sentence is worded.
    base::json::Value want = {{"code", c.code}, {"error", app::HumanError(c.err)}};
    EXPECT_EQ(answer->body, base::json::Marshal(want) + "\n");
    EXPECT_EQ(answer->header("Cache-Control"), "no-store");
  }
  // The person reads a sentence, not the backend's text.
  EXPECT_NE(app::HumanError(limit.err()), limit.err().text());
}

TEST_F(RoutesTest, EveryOperationThatCanFailAnswersTheErrorObject) {
  const base::Error err = base::Error::New("отказ");
  // Settings is paired with SetAutostart because the body sent below has just that field, so
  // SetBlockOnDrop is skipped. The other routes do not know the field and call their operation
  // with empty values.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/login/request", "RequestCode"}, {"/api/login/verify", "SignIn"},
      {"/api/regions", "Regions"},           {"/api/region", "SetRegion"},
      {"/api/transport", "SetTransport"},    {"/api/devices", "Devices"},
      {"/api/devices/revoke", "RevokeDevice"}, {"/api/open", "OpenLink"},
      {"/api/settings", "SetAutostart"},     {"/api/mode", "SetMode"},
      {"/api/zapret/stop", "StopZapret"},    {"/api/zapret/strategy", "SetZapretStrategy"},
      {"/api/update/dismiss", "DismissUpdateHint"},
  };
  for (const auto& [route, op] : routes) {
    SCOPED_TRACE(route);
    core_.SetBehaviour(op, {.error = err});
    auto answer = Post(route, R"({"autostart":true})");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "{\"code\":\"\",\"error\":\"отказ\"}\n");
  }
  // Sign-out reports no error.
  core_.SetBehaviour("SignOut", {.error = err});
  auto logout = Post("/api/logout", "");
  ASSERT_TRUE(logout.ok()) << logout.error().text();
  EXPECT_EQ(logout->status, 200);
}

TEST_F(RoutesTest, BadBodiesAre400WithAnEmptyCodeAndCallNothing) {
  // Covers an empty body, cut-off JSON, text that is no JSON, a wrong top-level type and fields of
  // the wrong type. In the login/verify case the email is valid and the code is a number, so one
  // bad field is enough to refuse the whole body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/login/request", ""},
      {"/api/login/request", "{"},
      {"/api/login/request", "not json"},
      {"/api/login/request", R"({"email":5})"},
      {"/api/login/request", R"(["a@b.c"])"},
      {"/api/login/verify", R"({"email":"a","code":123456})"},
      {"/api/settings", R"({"autostart":"true"})"},
      {"/api/region", R"({"region_id":["de"]})"},
  };
  for (const auto& [route, body] : cases) {
    SCOPED_TRACE(route + " " + body);
    auto answer = Post(route, body);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("{\"code\":\"\",\"error\":\"")) << answer->body;
    // The "json: " prefix shows that the refusal came from reading the body and not from a later
    // step.
    EXPECT_NE(answer->body.find("json: "), std::string::npos) << answer->body;
  }
  // Checked once after the loop, so a call made by any of the cases would fail it.
  EXPECT_TRUE(core_.Calls().empty());
}

TEST_F(RoutesTest, ForeignContentTypesMeetTheTokenCheckFirstAndThenTheBodyCheck) {
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\na@b.c\r\n--b--\r\n";
  const std::vector<std::pair<std::string, std::string>> types = {
      {"multipart/form-data; boundary=b", multipart},
      {"application/x-www-form-urlencoded", "email=a%40b.c"},
      {"application/x-unknown", "\x01\x02"},
  };
  for (const auto& [type, body] : types) {
    SCOPED_TRACE(type);
    // Sent without the token first: the plain 403 shows that the token is checked before the body
    // is looked at. With the token the same body gets the 400 of a failed decode, as a JSON
    // object.
    auto without = Client().Post("/api/login/request", body, type);
    ASSERT_TRUE(without.ok()) << without.error().text();
    EXPECT_EQ(without->status, 403);
    EXPECT_EQ(without->body, "forbidden\n");
    auto with = Client().Post("/api/login/request", TokenHeader(), body, type);
    ASSERT_TRUE(with.ok()) << with.error().text();
    EXPECT_EQ(with->status, 400);
    EXPECT_TRUE(with->body.starts_with("{\"code\":\"\",\"error\":\"")) << with->body;
  }
  EXPECT_TRUE(core_.Calls().empty());
}

// A body of `size` bytes that is valid JSON: {"email":"a"} padded with spaces.
std::string PaddedBody(size_t size) {
  std::string body = R"({"email":"a"})";
  // The spaces follow the closing brace, where JSON allows them. The size must be at least 13, the
  // length of the text itself, or resize would cut it short.
  body.resize(size, ' ');
  return body;
}

TEST_F(RoutesTest, BodiesOverOneMebibyteAreRefusedWhateverTheFraming) {
  TestClient client = Client();
  // A body of exactly kBodyLimit bytes is accepted; the next request has one byte more and is
  // refused.
  auto atLimit = client.Post("/api/login/request", TokenHeader(), PaddedBody(kBodyLimit), "application/json");
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().text();
  EXPECT_EQ(atLimit->status, 200) << atLimit->body;

  auto over = Client().Post("/api/login/request", TokenHeader(), PaddedBody(kBodyLimit + 1), "application/json");
  ASSERT_TRUE(over.ok()) << over.error().text();
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "{\"code\":\"\",\"error\":\"net: тело запроса слишком большое\"}\n");

  // Chunked, so no length is announced in advance.
  for (size_t size : {kBodyLimit, kBodyLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string body = PaddedBody(size);
    testing::RawClient chunked(port_);
    std::string request = "POST /api/login/request HTTP/1.1\r\nHost: x\r\nX-Vantrel-Token: " + token_ +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Pieces of 64 KiB: a body of one mebibyte makes 16 chunks, and one more byte makes a
    // seventeenth chunk of size 1.
    for (size_t offset = 0; offset < body.size(); offset += 64 * 1024) {
      std::string_view piece = std::string_view(body).substr(offset, 64 * 1024);
      char chunkSize[32];
      // Chunk sizes are written in hexadecimal, so a full piece is announced as 10000.
      std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", piece.size());
      request += chunkSize;
      request += piece;
      request += "\r\n";
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more.
    request += "0\r\n\r\n";
    chunked.Send(request);
    // Both the State-free success answer and the error object end in "}\n", so this waits for the
    // end of the body in either case, for at most 20 seconds.
    std::string answer = chunked.ReadUntil("}\n", 20s);
    EXPECT_TRUE(answer.starts_with(size == kBodyLimit ? "HTTP/1.1 200" : "HTTP/1.1 400")) << answer.substr(0, 200);
  }
  // One call from the plain request at the limit and one from the chunked one; the two that were
  // too large did not reach the core.
  EXPECT_EQ(core_.CallsOf("RequestCode").size(), 2u);
}

TEST_F(RoutesTest, TheConnectionStaysUsableAfterABodyTheRouteDoesNotRead) {
  TestClient client = Client();  // keeps its connection alive
  // The connect route does not read its body. If those bytes were left on the kept connection,
  // they would be taken for the start of the next request, and the state request would fail.
  for (int i = 0; i < 3; ++i) {
    auto connect = client.Post("/api/connect", TokenHeader(), R"({"ignored":true})", "application/json");
    ASSERT_TRUE(connect.ok()) << connect.error().text();
    EXPECT_EQ(connect->status, 202);
    auto state = client.Get("/api/state", TokenHeader());
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_EQ(state->status, 200);
  }
}

TEST_F(RoutesTest, LongOperationsRunInTheirOwnTasksAndAnswerAtOnce) {
  struct Case {
    std::string route;
    std::string op;
    std::vector<Arg> args;
    std::string answer;
    base::Duration limit;  // zero: none
  };
  const std::vector<Case> cases = {
      {"/api/connect", "Connect", {}, R"({"status":"connecting"})", 90s},
      {"/api/disconnect", "Disconnect", {"user"}, R"({"status":"disconnecting"})", base::Duration::zero()},
      {"/api/zapret/start", "StartZapret", {}, R"({"status":"starting"})", 60s},
      {"/api/zapret/update", "UpdateZapret", {}, R"({"status":"updating"})", 900s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::atomic<bool> release{false};
    std::atomic<bool> aliveAfterAnswer{false};
    std::optional<base::Clock::time_point> deadline;
    std::mutex mu;
    // The hook holds the operation until `release` is set, which happens after both answers have
    // arrived. A route that waited for its operation would therefore not answer here.
    core_.SetBehaviour(c.op, {.hook = [&](const base::Context& ctx) {
      {
        std::lock_guard lock(mu);
        deadline = ctx.Deadline();
      }
      while (!release) std::this_thread::sleep_for(2ms);
      aliveAfterAnswer = !ctx.Done();  // not tied to the request, which has long ended
    }});
    auto started = base::Clock::now();
    // The second request comes while the first operation is still held, and it must be answered
    // the same way and start a call of its own.
    for (int i = 0; i < 2; ++i) {
      auto answer = Post(c.route, "");
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      EXPECT_EQ(answer->status, 202);
      EXPECT_EQ(answer->body, c.answer + "\n");
    }
    release = true;
    // Waits for both calls, since the tasks run on their own and may still be going when the
    // answers are in.
    ASSERT_TRUE(core_.WaitForCalls(c.op, 2, 10s));
    EXPECT_TRUE(aliveAfterAnswer.load());
    EXPECT_EQ(core_.CallsOf(c.op).at(1).args, c.args);
    std::lock_guard lock(mu);
    if (c.limit == base::Duration::zero()) {
      EXPECT_FALSE(deadline.has_value());
    } else {
      ASSERT_TRUE(deadline.has_value());
      // The deadline was set somewhere between `started` and now, so it must lie between those
      // times plus the limit, with 10 seconds of slack below. For connect that is more than 80
      // seconds after `started` and at most 90 seconds from now.
      EXPECT_GT(*deadline, started + c.limit - 10s);
      EXPECT_LE(*deadline, base::Clock::now() + c.limit);
    }
    // The hook refers to variables of this loop round, so it is removed before they go out of
    // scope.
    core_.ForgetBehaviour(c.op);
  }
}

TEST_F(RoutesTest, WipeQuitsOnlyAfterSuccess) {
  core_.SetBehaviour("WipeData", {.error = base::Error::New("store: не удалось удалить папку настроек")});
  auto failed = Post("/api/wipe", "");
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(failed->body, "{\"code\":\"\",\"error\":\"store: не удалось удалить папку настроек\"}\n");
  // A quit would come after the answer, so a short wait gives a wrong one time to show before the
  // check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server_->QuitRequested().Done());

  core_.ForgetBehaviour("WipeData");
  auto wiped = Post("/api/wipe", "");
  ASSERT_TRUE(wiped.ok()) << wiped.error().text();
  EXPECT_EQ(wiped->status, 200);
  EXPECT_EQ(wiped->body, "{\"status\":\"wiped\"}\n");
  base::Context quit = server_->QuitRequested();
  // The answer is sent before the quit is requested, so the client may be here first. Polls for up
  // to 5 seconds, 500 times 10 ms, and stops as soon as the quit is seen.
  for (int i = 0; i < 500 && !quit.Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quit.Done());
  // Wiping ends in a plain quit; the relaunch flag belongs to the elevate route.
  EXPECT_FALSE(server_->ElevateRequested());
}

TEST_F(RoutesTest, RequestContextsEndWithTheRequest) {
  base::Context seen = base::Context::Background();
  std::mutex mu;
  // The hook keeps the context that the operation was given, so it can be examined after the
  // request is over. The mutex is needed because the hook runs on a thread of the server.
  core_.SetBehaviour("Regions", {.hook = [&](const base::Context& ctx) {
    std::lock_guard lock(mu);
    seen = ctx;
  }});
  auto answer = Get("/api/regions");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  std::lock_guard lock(mu);
  // This is the opposite of the long operations, whose contexts must still be alive after the
  // answer.
  EXPECT_TRUE(seen.Done());
}

}  // namespace
}  // namespace vantrel::ui
