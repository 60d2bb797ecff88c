// The server as the window and other local programs meet it: the token, the page and its files,
// the port it picks, quitting and closing.
#include "ui/server.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_server/server_fixture.h"

namespace vantrel::ui {
namespace {

using namespace std::chrono_literals;

// Every /api/ route, with a body that each accepts.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"/api/state", ""},
    {"/api/events", ""},
    {"/api/login/request", R"({"email":"anna@example.com"})"},
    {"/api/login/verify", R"({"email":"anna@example.com","request_id":"r","code":"1"})"},
    {"/api/logout", ""},
    {"/api/connect", ""},
    {"/api/disconnect", ""},
    {"/api/regions", ""},
    {"/api/region", R"({"region_id":"de"})"},
    {"/api/transport", R"({"transport":"vless"})"},
    {"/api/devices", ""},
    {"/api/devices/revoke", R"({"device_id":"d1"})"},
    {"/api/open", R"({"target":"site"})"},
    {"/api/settings", "{}"},
    {"/api/mode", R"({"mode":""})"},
    {"/api/zapret/start", ""},
    {"/api/zapret/stop", ""},
    {"/api/zapret/strategy", R"({"strategy":"s"})"},
    {"/api/zapret/update", ""},
    {"/api/wipe", ""},
    {"/api/quit", ""},
    {"/api/elevate", ""},
    {"/api/update/dismiss", ""},
};

class GuardTest : public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(GuardTest, WrongOrMissingTokenIsForbiddenEverywhereAndCallsNothing) {
  std::string offLast = token_;
  offLast.back() = offLast.back() == '0' ? '1' : '0';
  std::string offFirst = token_;
  offFirst.front() = offFirst.front() == 'a' ? 'b' : 'a';
  const std::vector<std::string> wrong = {"", offFirst, offLast, token_ + "0", token_.substr(1),
                                          token_.substr(0, 47), std::string(48, '0')};
  TestClient client = Client();
  for (const auto& [route, body] : kRoutes) {
    for (const std::string& token : wrong) {
      SCOPED_TRACE(route + " with token " + token);
      TestClient::Headers headers;
      if (!token.empty()) headers.emplace_back("X-Vantrel-Token", token);
      auto viaHeader = client.Post(route, headers, body, "application/json");
      ASSERT_TRUE(viaHeader.ok()) << viaHeader.error().text();
      EXPECT_EQ(viaHeader->status, 403);
      EXPECT_EQ(viaHeader->body, "forbidden\n");
      EXPECT_EQ(viaHeader->header("Content-Type"), "text/plain; charset=utf-8");
      auto viaQuery = client.Get(route + "?t=" + token);
      ASSERT_TRUE(viaQuery.ok()) << viaQuery.error().text();
      EXPECT_EQ(viaQuery->status, 403);
    }
  }
  EXPECT_TRUE(core_.Calls().empty());
  EXPECT_FALSE(server_->QuitRequested().Done());
  EXPECT_FALSE(server_->ElevateRequested());
}

TEST_F(GuardTest, TokenInTheQueryIsAcceptedOnEveryRoute) {
  TestClient client = Client();
  for (const auto& [route, body] : kRoutes) {
    SCOPED_TRACE(route);
    std::string path = route + "?t=" + token_;
    if (route == "/api/events") {
      // The head of the answer is enough; the stream has tests of its own.
      testing::RawClient stream(port_);
      stream.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(stream.ReadUntil("\r\n\r\n", 10s).starts_with("HTTP/1.1 200 OK\r\n")) << stream.received();
      continue;
    }
    auto answer = client.Post(path, body, "application/json");
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_NE(answer->status, 403) << answer->body;
    EXPECT_LT(answer->status, 300) << answer->body;
  }
}

TEST_F(GuardTest, AHeaderTokenWinsOverTheQueryAndAnEmptyHeaderFallsBackToIt) {
  TestClient client = Client();
  auto wrongHeader = client.Get("/api/state?t=" + token_, {{"X-Vantrel-Token", "x"}});
  ASSERT_TRUE(wrongHeader.ok()) << wrongHeader.error().text();
  EXPECT_EQ(wrongHeader->status, 403);
  auto emptyHeader = client.Get("/api/state?t=" + token_, {{"X-Vantrel-Token", ""}});
  ASSERT_TRUE(emptyHeader.ok()) << emptyHeader.error().text();
  EXPECT_EQ(emptyHeader->status, 200);
}

class PageTest : public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(PageTest, TheDocumentCarriesOneTokenScriptBeforeTheFirstHeadEndAndIsNeverCached) {
  for (const std::string& path : {prefix_, prefix_ + "index.html"}) {
    SCOPED_TRACE(path);
    auto page = Client().Get(path);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->header("Cache-Control"), "no-store");
    EXPECT_EQ(page->header("Pragma"), "no-cache");
    const std::string script = "<script>window.__VANTREL_TOKEN__=\"" + token_ + "\";</script>\n</head>";
    size_t at = page->body.find(script);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(page->body.find("__VANTREL_TOKEN__", at + 20), std::string::npos) << "a second script";
    EXPECT_EQ(page->body.find("</head>"), at + script.size() - 7) << "not the first </head>";
  }
}

TEST_F(PageTest, TheAddressWithoutItsLastSlashIsRedirected) {
  std::string bare = prefix_.substr(0, prefix_.size() - 1);
  auto answer = Client().Get(bare);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 301);
  EXPECT_EQ(answer->header("Location"), prefix_);
  auto withQuery = Client().Get(bare + "?x=1");
  ASSERT_TRUE(withQuery.ok()) << withQuery.error().text();
  EXPECT_EQ(withQuery->header("Location"), prefix_ + "?x=1");
}

TEST_F(PageTest, StaticFilesByTypeAndTheRestIs404) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const std::string other = "/" + std::string(48, 'a') + "/";
  const std::vector<Case> cases = {
      {prefix_ + "fonts/geist_regular.ttf", 200, "font/ttf"},
      {prefix_ + "fonts%2Fgeist_mono_medium.ttf", 200, "font/ttf"},  // the escaped form of the same file
      {prefix_ + "app.js", 200, "text/javascript; charset=utf-8"},
      {prefix_ + "style.css", 200, "text/css; charset=utf-8"},
      {prefix_ + "icon.png", 200, "image/png"},
      {prefix_ + "icon.ico", 200, "image/x-icon"},
      {prefix_ + "missing.js", 404, "text/plain; charset=utf-8"},
      {prefix_ + "fonts/", 404, "text/plain; charset=utf-8"},
      {prefix_ + "../" + prefix_.substr(1) + "app.js", 404, "text/plain; charset=utf-8"},
      {"/", 404, "text/plain; charset=utf-8"},
      {"/index.html", 404, "text/plain; charset=utf-8"},
      {other + "index.html", 404, "text/plain; charset=utf-8"},
      {"/api/state/", 404, "text/plain; charset=utf-8"},
      {"/api/", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Sent as written: an HTTP client library would take the "../" out of the path itself.
    testing::RawClient client(port_);
    client.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.WaitClosed(10s));
    const std::string& answer = client.received();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer.substr(0, 100);
    EXPECT_NE(answer.find("\r\nContent-Type: " + c.type + "\r\n"), std::string::npos) << answer.substr(0, 300);
    if (c.status == 404) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n404 page not found\n")) << answer.substr(0, 300);
    }
  }
  auto font = Client().Get(prefix_ + "fonts/geist_regular.ttf");
  ASSERT_TRUE(font.ok()) << font.error().text();
  EXPECT_GT(font->body.size(), 1000u);
}

TEST_F(PageTest, AnyMethodReachesTheRoutesAndThePage) {
  TestClient client = Client();
  auto put = client.Send("PUT", "/api/state", TokenHeader(), "");
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(put->status, 200);
  auto del = client.Send("DELETE", "/api/zapret/stop", TokenHeader(), "");
  ASSERT_TRUE(del.ok()) << del.error().text();
  EXPECT_EQ(del->status, 200);
  auto head = client.Send("HEAD", prefix_, {}, "");
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(core_.CallsOf("StopZapret").size(), 1u);
}

// A port chooser whose listeners are real but report the ports it is told to.
class ScriptedPorts {
 public:
  explicit ScriptedPorts(std::vector<int> reported) : reported_(std::move(reported)) {}

  ListenFunc Func() {
    return [this]() -> base::Result<Listener> {
      base::Result<Listener> opened = ListenLoopback();
      if (!opened.ok()) return opened;
      Listener listener = std::move(opened).value();
      real_.push_back(listener.port);
      if (calls_ < reported_.size()) listener.port = reported_[calls_];
      ++calls_;
      return listener;
    };
  }
  const std::vector<int>& RealPorts() const { return real_; }

 private:
  std::vector<int> reported_;
  std::vector<int> real_;
  size_t calls_ = 0;
};

bool Accepts(int port) { return TestClient(port).Get("/").ok(); }

TEST(NewServer, TwentyFourRefusedPortsFailAndLeaveNoListenerOpen) {
  ScriptedPorts ports(std::vector<int>(24, 6000));
  FakeCore core;
  ServerOptions options;
  options.listen = ports.Func();
  auto server = NewServer(core, options);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().text(), "ui: не удалось получить порт, по которому окно откроет страницу");
  ASSERT_EQ(ports.RealPorts().size(), 24u);
  for (int port : ports.RealPorts()) EXPECT_FALSE(Accepts(port)) << port;
}

TEST(NewServer, ServesOnTheFirstPortTheWindowWillOpen) {
  ScriptedPorts ports({6000, 10080});  // the third listener keeps its own port
  FakeCore core;
  ServerOptions options;
  options.listen = ports.Func();
  auto server = NewServer(core, options);
  ASSERT_TRUE(server.ok()) << server.error().text();
  ASSERT_EQ(ports.RealPorts().size(), 3u);
  EXPECT_EQ((*server)->URL().find("http://127.0.0.1:" + std::to_string(ports.RealPorts()[2]) + "/"), 0u);
  EXPECT_FALSE(Accepts(ports.RealPorts()[0]));
  EXPECT_FALSE(Accepts(ports.RealPorts()[1]));
  EXPECT_TRUE(Accepts(ports.RealPorts()[2]));
  EXPECT_FALSE((*server)->Close());
  EXPECT_FALSE(Accepts(ports.RealPorts()[2]));
}

TEST(NewServer, EveryRunHasItsOwnSecretsAndPort) {
  FakeCore core;
  auto a = NewServer(core);
  auto b = NewServer(core);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->URL(), (*b)->URL());
  EXPECT_NE((*a)->URL().substr((*a)->URL().rfind(':')), (*b)->URL().substr((*b)->URL().rfind(':')));
}

class LifecycleTest : public ServerFixture {};

TEST_F(LifecycleTest, QuitIsRequestedOnceFromAnyRouteOrTheTray) {
  StartServer();
  base::Context quit = server_->QuitRequested();
  EXPECT_FALSE(quit.Done());
  auto answer = Post("/api/quit", "");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"status\":\"quitting\"}\n");
  EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->header("Cache-Control"), "no-store");
  // The answer is written first; the quit follows at once.
  for (int i = 0; i < 500 && !quit.Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quit.Done());
  server_->RequestQuit();  // later requests change nothing
  EXPECT_TRUE(server_->QuitRequested().Done());
  EXPECT_FALSE(server_->ElevateRequested());
}

TEST_F(LifecycleTest, ElevateSetsTheFlagAndQuits) {
  StartServer();
  auto answer = Post("/api/elevate", "");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->body, "{\"status\":\"relaunching\"}\n");
  EXPECT_TRUE(server_->ElevateRequested());
  base::Context quit = server_->QuitRequested();
  for (int i = 0; i < 500 && !quit.Done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(quit.Done());
}

TEST_F(LifecycleTest, TheTrayCanAskBeforeTheScreenDoes) {
  StartServer();
  server_->RequestQuit();
  EXPECT_TRUE(server_->QuitRequested().Done());
  auto answer = Post("/api/quit", "");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(LifecycleTest, CloseCancelsAndJoinsTheRoutesTasksAndStopsListening) {
  StartServer();
  std::atomic<bool> sawEnd{false};
  core_.SetBehaviour("Connect", {.hook = [&](const base::Context& ctx) {
    // A connect that would take its whole 90 s.
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    sawEnd = true;
  }});
  auto answer = Post("/api/connect", "");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 202);
  while (core_.CallsOf("Connect").empty()) std::this_thread::sleep_for(5ms);

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Close());
  EXPECT_TRUE(sawEnd.load()) << "Close returned before the task ended";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(Accepts(port_));
  EXPECT_FALSE(server_->Close()) << "a second Close is harmless";
}

TEST_F(LifecycleTest, CloseEndsARequestWaitingInTheCore) {
  StartServer();
  core_.SetBehaviour("RequestCode", {.hook = [](const base::Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
  }});
  std::thread request([this] { (void)Post("/api/login/request", R"({"email":"a@b.c"})"); });
  while (core_.CallsOf("RequestCode").empty()) std::this_thread::sleep_for(5ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  request.join();
  EXPECT_TRUE(core_.WaitForCalls("RequestCode", 1, 0s));
}

}  // namespace
}  // namespace vantrel::ui
