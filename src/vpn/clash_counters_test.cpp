#include "vpn/clash_counters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "net/http_server.h"
#include "vpn/engine.h"

namespace vantrel::vpn {
namespace {

using namespace std::chrono_literals;

// A control API double that answers what the test sets and records the Authorization header.
class FakeControlAPI {
 public:
  FakeControlAPI() {
    auto server = net::HttpServer::Listen([this](net::Request& req, net::Response& res) {
      res.close = true;  // one request per connection, as the engine answers
      if (req.path != "/connections") {
        res.status = 404;
        return;
      }
      std::lock_guard lock(mu_);
      authorization_ = req.HasHeader("Authorization") ? req.Header("Authorization") : "<none>";
      res.status = status_;
      res.SetBody(body_, "application/json");
    });
    EXPECT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string authorization_;
  std::unique_ptr<net::HttpServer> server_;  // last: it goes first, before what its handler uses
};

TEST(ClashCountersTest, ReadsTheTotals) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Traffic want;
    const char* error;  // prefix of the error text; nullptr when it succeeds
  };
  const Case cases[] = {
      {"totals", 200, R"({"downloadTotal":2048,"uploadTotal":512,"connections":[{"id":"x"}],"memory":7})", {512, 2048}, nullptr},
      {"beyond 32 bits", 200, R"({"uploadTotal":8589934592,"downloadTotal":1})", {8589934592, 1}, nullptr},
      {"missing keys read as zero", 200, R"({"connections":null})", {0, 0}, nullptr},
      {"null answer reads as zero", 200, "null", {0, 0}, nullptr},
      {"401", 401, R"({"message":"Unauthorized"})", {}, "vpn: clash-api ответил 401"},
      {"500 with good JSON", 500, R"({"uploadTotal":1,"downloadTotal":1})", {}, "vpn: clash-api ответил 500"},
      {"not JSON", 200, "<html>", {}, "vpn: не удалось разобрать ответ clash-api: "},
      {"total as text", 200, R"({"uploadTotal":"5","downloadTotal":1})", {}, "vpn: не удалось разобрать ответ clash-api: "},
      {"total as fraction", 200, R"({"uploadTotal":1.5,"downloadTotal":1})", {}, "vpn: не удалось разобрать ответ clash-api: "},
      // Valid JSON, but longer than the 8 MiB read cap: what is read is cut off.
      {"over the cap", 200, R"({"uploadTotal":1,"downloadTotal":2,"pad":")" + std::string(kMaxControlAnswer, 'x') + "\"}",
       {}, "vpn: не удалось разобрать ответ clash-api: "},
  };
  FakeControlAPI api;
  // A long limit: the 8 MiB answer takes a while on a loaded machine under a sanitizer.
  const ClashCounters counters({api.address(), "s3cret"}, 60s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Answer(c.status, c.body);
    auto read = counters.read(base::Context::Background());
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(*read, c.want);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().text().rfind(c.error, 0), 0u) << read.error().text();
    }
    EXPECT_EQ(api.authorization(), "Bearer s3cret");
  }
}

TEST(ClashCountersTest, NoSecretSendsNoAuthorization) {
  FakeControlAPI api;
  api.Answer(200, R"({"uploadTotal":1,"downloadTotal":2})");
  auto read = ClashCounters({api.address(), ""}).read(base::Context::Background());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(api.authorization(), "<none>");
}

// The control API is on loopback: a proxy from the environment must never be asked.
TEST(ClashCountersTest, IgnoresProxyEnvironment) {
  FakeControlAPI api;
  api.Answer(200, R"({"uploadTotal":3,"downloadTotal":4})");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
  auto read = ClashCounters({api.address(), "s"}).read(base::Context::Background());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, (Traffic{3, 4}));
}

TEST(ClashCountersTest, TransportErrorsComeBackUnchanged) {
  const std::string closed = "127.0.0.1:" + std::to_string(freeLoopbackPort().value());
  auto read = ClashCounters({closed, "s"}, 2s).read(base::Context::Background());
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().As<base::http::NetworkError>(), nullptr) << read.error().text();
  EXPECT_EQ(read.error().text(), "Get \"http://" + closed + "/connections\": dial tcp " + closed + ": connect: connection refused");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = ClashCounters({"127.0.0.1:9", "s"}).read(ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace vantrel::vpn
