#include "api/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/test_backend.h"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::ClosedUrl;
using testing::kBackground;
using testing::NewClient;
using Hosts = std::vector<std::string>;

const std::string kRegions = R"({"regions":[{"id":"de","name":"Германия"}]})";
const std::string kHtml = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";

TEST(ClientTest, BuildsWithACleanHostList) {
  auto client = New({" http://a.example:81/ ", "   ", "http://b.example//"}, "windows/1.6.4", 0s, nullptr, nullptr);
  EXPECT_EQ(client->hostList(), (Hosts{"http://a.example:81", "http://b.example"}));
  EXPECT_EQ(client->ActiveHost(), "http://a.example:81");

  auto empty = New({" ", "/"}, "windows/1.6.4", 0s, nullptr, nullptr);
  EXPECT_EQ(empty->ActiveHost(), "");
  auto result = empty->Regions(kBackground);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kErrNoHosts));
  EXPECT_EQ(result.error().text(), "api: список хостов пуст");
}

TEST(FailoverTest, RefusingHostIsSkippedAndTheAnsweringOneBecomesActive) {
  Backend second;
  second.Reply("GET", "/v1/regions", 200, kRegions);
  second.Start();
  const std::string refusing = ClosedUrl();
  auto client = NewClient({refusing, second.Url()});

  auto regions = client->Regions(kBackground);
  ASSERT_TRUE(regions.ok()) << regions.error().text();
  ASSERT_EQ(regions->size(), 1U);
  EXPECT_EQ((*regions)[0].Name, "Германия");
  EXPECT_EQ(client->ActiveHost(), second.Url());
  EXPECT_EQ(client->hostList(), (Hosts{second.Url(), refusing}));

  // The active host is tried first from now on.
  ASSERT_TRUE(client->Regions(kBackground).ok());
  EXPECT_EQ(second.Count("GET", "/v1/regions"), 2);
}

TEST(FailoverTest, BackendEnvelopeStopsAtTheFirstHost) {
  Backend first, second;
  first.Reply("GET", "/v1/regions", 403, R"({"code":"forbidden","error":"region_not_allowed"})");
  second.Reply("GET", "/v1/regions", 200, kRegions);
  first.Start();
  second.Start();
  // The answering host moves to the front even from behind a refusing one.
  const std::string refusing = ClosedUrl();
  auto client = NewClient({refusing, first.Url(), second.Url()});

  auto result = client->Regions(kBackground);
  ASSERT_FALSE(result.ok());
  const Error* answer = result.error().As<Error>();
  ASSERT_NE(answer, nullptr) << result.error().text();
  EXPECT_EQ(answer->Status, 403);
  EXPECT_EQ(answer->Code, "region_not_allowed");
  EXPECT_EQ(answer->Message, "region_not_allowed");
  EXPECT_TRUE(answer->FromBackend);
  EXPECT_EQ(result.error().text(), "region_not_allowed (HTTP 403): region_not_allowed");  // not wrapped
  EXPECT_EQ(second.Requests().size(), 0U);
  EXPECT_EQ(client->hostList(), (Hosts{first.Url(), refusing, second.Url()}));
}

TEST(FailoverTest, ForeignPageThenUnreachableHostWrapsTheLastError) {
  Backend proxy_page;
  proxy_page.Reply("GET", "/v1/regions", 502, kHtml, "text/html");
  proxy_page.Start();
  const std::string unreachable = ClosedUrl();

  auto page_first = NewClient({proxy_page.Url(), unreachable})->Regions(kBackground);
  ASSERT_FALSE(page_first.ok());
  const std::string& text = page_first.error().text();
  EXPECT_EQ(text.rfind("api: ни один хост не ответил: Get \"" + unreachable + "/v1/regions\": dial tcp ", 0), 0U) << text;
  EXPECT_NE(page_first.error().As<base::http::NetworkError>(), nullptr);
  EXPECT_EQ(page_first.error().As<Error>(), nullptr);

  auto page_last = NewClient({unreachable, proxy_page.Url()})->Regions(kBackground);
  ASSERT_FALSE(page_last.ok());
  const std::string summary = "ответ не от бэкенда (HTML-страница, " + std::to_string(kHtml.size()) + " Б)";
  EXPECT_EQ(page_last.error().text(), "api: ни один хост не ответил: HTTP 502: " + summary);
  const Error* answer = page_last.error().As<Error>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Status, 502);
  EXPECT_EQ(answer->Code, "");
  EXPECT_EQ(answer->Message, summary);
  EXPECT_FALSE(answer->FromBackend);
}

// How error answers read: the envelope's parts, or a summary of what came instead.
TEST(FailoverTest, ErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string code, message;
    bool from_backend;
  };
  const Case cases[] = {
      {500, "", "", "пустой ответ", false},
      {503, "  \n", "", "пустой ответ", false},
      {400, R"({"message":"bad email"})", "", "bad email", true},
      {400, R"({"error":"invalid_otp","message":"wrong code"})", "", "invalid_otp", true},
      {409, R"({"code":"device_limit_exceeded"})", "device_limit_exceeded", "ответ не от бэкенда (чужой JSON, 32 Б)", true},
      {403, R"({"code":"entitlement_blocked","message":" free_quota_exhausted "})", "free_quota_exhausted",
       " free_quota_exhausted ", true},
      {400, R"({"error":{"reason":"x"},"message":"nested"})", "", "nested", true},  // a non-text part reads as empty
      {404, R"({"detail":"Not Found"})", "", "ответ не от бэкенда (чужой JSON, 22 Б)", false},
      {400, R"({"error":"   "})", "", "   ", false},
      {429, "Too Many Requests", "", "ответ не от бэкенда (текст, 17 Б)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Backend backend;
    backend.Reply("GET", "/v1/regions", c.status, c.body);
    backend.Start();
    auto result = NewClient({backend.Url()})->Regions(kBackground);
    ASSERT_FALSE(result.ok());
    const Error* answer = result.error().As<Error>();
    ASSERT_NE(answer, nullptr) << result.error().text();
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->Code, c.code);
    EXPECT_EQ(answer->Message, c.message);
    EXPECT_EQ(answer->FromBackend, c.from_backend);
  }
}

TEST(FailoverTest, ContextEndingBetweenHostsReturnsTheLastErrorUnwrapped) {
  auto [ctx, cancel] = base::WithCancel(kBackground);
  // Ends the caller's context before its answer is complete (the body runs to the end of the
  // connection), so the next host can never be tried before the context has ended.
  testing::RawServer first([&cancel = cancel](int fd) {
    testing::ReadRequest(fd);
    testing::WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbad");
    cancel();
    close(fd);
  });
  Backend second;
  second.Reply("GET", "/v1/regions", 200, kRegions);
  second.Start();

  auto result = NewClient({first.Url(), second.Url()})->Regions(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text().find("ни один хост"), std::string::npos) << result.error().text();
  EXPECT_EQ(second.Requests().size(), 0U);
}

TEST(FailoverTest, UndecodableSuccessTriesTheNextHost) {
  Backend broken, good;
  broken.Reply("GET", "/v1/regions", 200, R"({"regions":[{"id":7}]})");
  good.Reply("GET", "/v1/regions", 200, kRegions);
  broken.Start();
  good.Start();
  auto client = NewClient({broken.Url(), good.Url()});
  auto regions = client->Regions(kBackground);
  ASSERT_TRUE(regions.ok()) << regions.error().text();
  EXPECT_EQ(client->ActiveHost(), good.Url());

  auto alone = NewClient({broken.Url()})->Regions(kBackground);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().text(),
            "api: ни один хост не ответил: api: не удалось разобрать ответ /v1/regions: json: ключ \"regions\": "
            "элемент 0: ключ \"id\": ожидается строка, а не целое число");
}

TEST(TransportTest, AnswersAreReadUpToFourMebibytes) {
  // A valid answer padded to exactly the limit decodes; one byte more does not.
  auto padded = [](size_t size) {
    std::string body = R"({"regions":[]})";
    body.insert(1, size - body.size(), ' ');
    return body;
  };
  Backend backend;
  backend.Reply("GET", "/v1/regions", 200, padded(static_cast<size_t>(kMaxAnswerBytes)));
  backend.Reply("GET", "/v1/devices", 200, padded(static_cast<size_t>(kMaxAnswerBytes) + 1));
  backend.Reply("GET", "/v1/entitlement", 200, std::string(16 << 20, ' '));
  backend.Start();
  auto client = NewClient({backend.Url()});
  client->SetTokens("access", "", base::Time());

  auto fits = client->Regions(kBackground);
  EXPECT_TRUE(fits.ok()) << fits.error().text();
  auto over = client->Devices(kBackground);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().text().find("api: не удалось разобрать ответ /v1/devices: json: "), std::string::npos)
      << over.error().text();
  auto huge = client->Entitlement(kBackground);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().text().find("api: не удалось разобрать ответ /v1/entitlement: json: "), std::string::npos)
      << huge.error().text();
}

TEST(TransportTest, ForeignErrorPagesAreSummarizedAsRead) {
  Backend backend;
  backend.Reply("GET", "/v1/regions", 502, "<html>" + std::string(8 << 20, 'x'), "text/html");
  backend.Start();
  auto result = NewClient({backend.Url()})->Regions(kBackground);
  ASSERT_FALSE(result.ok());
  const Error* answer = result.error().As<Error>();
  ASSERT_NE(answer, nullptr) << result.error().text();
  EXPECT_EQ(answer->Message, "ответ не от бэкенда (HTML-страница, " + std::to_string(kMaxAnswerBytes) + " Б)");
}

TEST(TransportTest, WholeRequestTimeLimitIsAnOption) {
  testing::Gate gate;
  Backend stalls;
  stalls.Handle("GET", "/v1/regions", [&](const net::Request& req, net::Response& res) {
    gate.Wait(req.ctx);
    res.SetBody(kRegions, "application/json");
  });
  stalls.Start();
  Options options;
  options.timeout = 200ms;
  auto result = NewClient({stalls.Url()}, options)->Regions(kBackground);
  gate.Open();
  ASSERT_FALSE(result.ok());
  const auto* network = result.error().As<base::http::NetworkError>();
  ASSERT_NE(network, nullptr) << result.error().text();
  EXPECT_EQ(network->kind, base::http::NetworkError::Kind::kTimeout);
}

}  // namespace
}  // namespace vantrel::api
