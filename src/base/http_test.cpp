#include "base/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/http_trust.h"
#include "net/http_server.h"
#include "support/raw_server.h"

namespace vantrel::base::http {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::ClosedPort;
using vantrel::testing::RawServer;
using vantrel::testing::ReadRequest;
using vantrel::testing::WriteAll;

// Loopback tests must not wander off through a proxy of the machine running them.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }
};
const auto* const kNoProxyEnvironment = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// Our HTTP server on an ephemeral loopback port.
class TestServer {
 public:
  void Start(net::Handler handler) {
    auto server = net::HttpServer::Listen(std::move(handler));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
    port = server_->port();
  }
  std::string Url(std::string_view path) const { return server_->Url(path); }

  int port = 0;

 private:
  std::unique_ptr<net::HttpServer> server_;
};

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

Request Get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Options WithTimeout(Duration timeout) {
  Options options;
  options.timeout = timeout;
  return options;
}

const Context kBackground = Context::Background();

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using net::Request;
    using net::Response;
    std::map<std::string, net::Handler> routes;
    routes["/hello"] = [](Request&, Response& res) {
      res.Set("X-Reply", "yes");
      res.SetBody("hello", "text/plain");
    };
    // Held until the client leaves.
    routes["/stall"] = [](Request& req, Response& res) {
      req.ctx.SleepFor(20s);
      res.SetBody("late", "text/plain");
    };
    // One chunk at once, then nothing more until the client leaves.
    routes["/slow-stream"] = [](Request&, Response& res) {
      res.Set("Content-Type", "text/plain");
      res.stream = [](std::shared_ptr<net::Stream> stream) { stream->Send("first"); };
    };
    // n pattern bytes, with a Content-Length or chunked in pieces of 1000.
    routes["/bytes"] = [](Request& req, Response& res) {
      std::string body = Pattern(std::stoul(req.Query("n")));
      if (req.Query("chunked") != "1") {
        res.SetBody(std::move(body), "application/octet-stream");
        return;
      }
      res.Set("Content-Type", "application/octet-stream");
      res.stream = [body = std::move(body)](std::shared_ptr<net::Stream> stream) {
        for (size_t offset = 0; offset < body.size(); offset += 1000) stream->Send(body.substr(offset, 1000));
        stream->End();
      };
    };
    routes["/redirect"] = [](Request&, Response& res) {
      res.status = 302;
      res.Set("Location", "/hello");
    };
    routes["/loop"] = [](Request&, Response& res) {
      res.status = 302;
      res.Set("Location", "/loop");
    };
    // The client's port: two answers from one connection read the same.
    routes["/port"] = [](Request& req, Response& res) {
      res.SetBody(req.remote.substr(req.remote.rfind(':') + 1), "text/plain");
    };
    routes["/host"] = [](Request& req, Response& res) { res.SetBody(req.Header("Host"), "text/plain"); };
    routes["/count"] = [this](Request&, Response& res) {
      ++hits_;
      res.SetBody("counted", "text/plain");
    };
    server_.Start([routes = std::move(routes)](Request& req, Response& res) {
      auto route = routes.find(req.path);
      if (route == routes.end()) {
        res.status = 404;
        return;
      }
      route->second(req, res);
    });
  }

  std::atomic<int> hits_{0};
  TestServer server_;  // destroyed first: no handler runs once the counter is gone
};

TEST_F(HttpTest, AnswersWithStatusHeadersBodyAndAddress) {
  Client client(WithTimeout(10s));
  auto result = client.Do(kBackground, Get(server_.Url("/hello")));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello");
  EXPECT_EQ(result->header("x-reply"), "yes");
  EXPECT_EQ(result->header("CONTENT-LENGTH"), "5");
  EXPECT_EQ(result->header("X-Missing"), "");
  EXPECT_FALSE(result->truncated);
  EXPECT_EQ(result->remote_address, "127.0.0.1:" + std::to_string(server_.port));
}

TEST(HttpRequestTest, SendsExactlyTheGivenHeadersAndBody) {
  std::mutex mu;
  std::vector<std::string> seen;
  RawServer raw([&](int fd) {
    std::string request = ReadRequest(fd);
    {
      std::lock_guard lock(mu);
      seen.push_back(request);
    }
    WriteAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    close(fd);
  });
  Client client(WithTimeout(10s));

  Request post = Get(raw.Url("/submit"));
  post.method = "POST";
  post.headers = {{"X-B", "2"}, {"Content-Type", "application/json"}, {"X-A", "1"}, {"X-Empty", ""}};
  post.body = std::string(2000, 'x');  // long enough for libcurl's Expect: 100-continue habit
  auto posted = client.Do(kBackground, post);
  ASSERT_TRUE(posted.ok()) << posted.error().text();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "ok");

  ASSERT_TRUE(client.Do(kBackground, Get(raw.Url("/plain"))).ok());

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2U);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(raw.port) + "\r\n";
  const size_t head_end = seen[0].find("\r\n\r\n") + 4;
  EXPECT_EQ(seen[0].substr(0, head_end), "POST /submit HTTP/1.1\r\n" + host +
                                             "X-B: 2\r\nContent-Type: application/json\r\nX-A: 1\r\nX-Empty:\r\n"
                                             "Content-Length: 2000\r\n\r\n");
  EXPECT_TRUE(seen[0].substr(head_end) == std::string(2000, 'x'));
  EXPECT_EQ(seen[1], "GET /plain HTTP/1.1\r\n" + host + "\r\n");
}

TEST(HttpRequestTest, RefusesWhatWouldSplitTheRequest) {
  std::atomic<int> connections{0};
  RawServer raw([&](int fd) {
    ++connections;
    close(fd);
  });
  Client client(WithTimeout(10s));
  struct Case {
    std::string method;
    std::pair<std::string, std::string> header;
    std::string detail;
  };
  const Case cases[] = {
      {"GET", {"X-Evil", "a\r\nInjected: 1"}, "net/http: invalid header field value for \"X-Evil\""},
      {"GET", {"X Evil", "1"}, "net/http: invalid header field name \"X Evil\""},
      {"GET /other HTTP/1.1\r\nX:", {"X-Fine", "1"}, "net/http: invalid method \"GET /other HTTP/1.1\\r\\nX:\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    Request request = Get(raw.Url("/x"));
    request.method = c.method;
    request.headers = {c.header};
    auto result = client.Do(kBackground, request);
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().text();
    ASSERT_GE(text.size(), c.detail.size());
    EXPECT_EQ(text.substr(text.size() - c.detail.size()), c.detail);
    EXPECT_EQ(result.error().As<NetworkError>(), nullptr);
  }
  EXPECT_EQ(connections.load(), 0);
}

TEST_F(HttpTest, WholeRequestTimeLimit) {
  Client client(WithTimeout(300ms));
  const auto start = Clock::now();
  auto result = client.Do(kBackground, Get(server_.Url("/stall")));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(result.ok());
  const auto* network = result.error().As<NetworkError>();
  ASSERT_NE(network, nullptr) << result.error().text();
  EXPECT_EQ(network->kind, NetworkError::Kind::kTimeout);
  EXPECT_EQ(result.error().text(),
            "Get \"" + server_.Url("/stall") + "\": timeout: the request did not finish within 300ms");
  EXPECT_FALSE(result.error().Is(kCanceled));
  EXPECT_FALSE(result.error().Is(kDeadlineExceeded));
}

TEST_F(HttpTest, ContextDeadlineEndsTheRequest) {
  Client client;  // no time limit of its own
  auto [ctx, cancel] = base::WithTimeout(kBackground, 300ms);
  const auto start = Clock::now();
  auto result = client.Do(ctx, Get(server_.Url("/stall")));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kDeadlineExceeded));
  EXPECT_EQ(result.error().text(), "Get \"" + server_.Url("/stall") + "\": context deadline exceeded");
  cancel();
}

TEST_F(HttpTest, CancelMidTransferReturnsPromptly) {
  Client client(WithTimeout(30s));
  auto [ctx, cancel] = WithCancel(kBackground);
  std::promise<void> first_chunk;
  std::future<void> first_chunk_seen = first_chunk.get_future();
  bool seen = false;
  Request request = Get(server_.Url("/slow-stream"));
  request.on_data = [&](std::string_view) {
    if (!std::exchange(seen, true)) first_chunk.set_value();
    return Error();
  };
  Clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    first_chunk_seen.wait();
    std::this_thread::sleep_for(200ms);  // let the request settle into its wait for more data
    cancelled_at = Clock::now();
    cancel();
  });
  auto result = client.Do(ctx, request);
  const auto returned_at = Clock::now();
  canceller.join();

  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kCanceled));
  EXPECT_EQ(result.error().text(), "Get \"" + server_.Url("/slow-stream") + "\": context canceled");
  EXPECT_LT(returned_at - cancelled_at, 2s);  // without a wake-up the wait would last 10 s
}

TEST_F(HttpTest, EndedContextSendsNothing) {
  Client client(WithTimeout(10s));
  auto [ctx, cancel] = WithCancel(kBackground);
  cancel();
  auto result = client.Do(ctx, Get(server_.Url("/count")));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kCanceled));
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(HttpTest, CapsTheAnswer) {
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool streamed;
    bool truncated;
  };
  const Case cases[] = {
      {"length over the cap", 10000, false, false, true},
      {"chunked over the cap", 10000, true, false, true},
      {"length exactly the cap", 4096, false, false, false},
      {"chunked exactly the cap", 4096, true, false, false},
      {"streamed chunked over the cap", 100000, true, true, true},
  };
  Options options = WithTimeout(10s);
  options.max_body = 4096;
  Client client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get(server_.Url("/bytes?n=" + std::to_string(c.size) + "&chunked=" + (c.chunked ? "1" : "0")));
    std::string streamed;
    if (c.streamed) {
      request.on_data = [&](std::string_view chunk) {
        streamed += chunk;
        return Error();
      };
    }
    auto result = client.Do(kBackground, request);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->truncated, c.truncated);
    EXPECT_EQ(c.streamed ? streamed : result->body, Pattern(std::min<size_t>(c.size, 4096)));
  }
}

TEST_F(HttpTest, FollowsRedirectsAsConfigured) {
  Options follow = WithTimeout(10s);
  Options stay = follow;
  stay.max_redirects = 0;
  Options few = follow;
  few.max_redirects = 3;

  auto followed = Client(follow).Do(kBackground, Get(server_.Url("/redirect")));
  ASSERT_TRUE(followed.ok()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->header("X-Reply"), "yes");  // headers of the final answer only
  EXPECT_EQ(followed->header("Location"), "");
  EXPECT_EQ(followed->redirects, 1);
  EXPECT_FALSE(followed->direct());

  auto kept = Client(stay).Do(kBackground, Get(server_.Url("/redirect")));
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/hello");
  EXPECT_EQ(kept->redirects, 0);
  EXPECT_TRUE(kept->direct());

  auto looped = Client(few).Do(kBackground, Get(server_.Url("/loop")));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().text(), "Get \"" + server_.Url("/loop") + "\": stopped after 3 redirects");
}

TEST_F(HttpTest, StreamsWithProgress) {
  constexpr size_t kSize = 300000;
  Client client(WithTimeout(10s));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    std::string streamed;
    std::vector<std::pair<int64_t, int64_t>> progress;
    Request request = Get(server_.Url("/bytes?n=" + std::to_string(kSize) + "&chunked=" + (chunked ? "1" : "0")));
    request.on_data = [&](std::string_view chunk) {
      streamed += chunk;
      return Error();
    };
    request.on_progress = [&](int64_t received, int64_t total) { progress.emplace_back(received, total); };
    auto result = client.Do(kBackground, request);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->body, "");
    EXPECT_EQ(streamed, Pattern(kSize));
    ASSERT_GE(progress.size(), 2U);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.back().first, static_cast<int64_t>(kSize));
    EXPECT_EQ(progress.back().second, chunked ? -1 : static_cast<int64_t>(kSize));
  }
}

TEST_F(HttpTest, SinkErrorAbortsTheTransfer) {
  const Error sink_full = Error::New("disk full");
  Client client(WithTimeout(10s));
  int calls = 0;
  Request request = Get(server_.Url("/bytes?n=300000&chunked=1"));
  request.on_data = [&](std::string_view) {
    ++calls;
    return sink_full;
  };
  auto result = client.Do(kBackground, request);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(sink_full));
  EXPECT_EQ(result.error().text(), "Get \"" + request.url + "\": disk full");
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpTest, KeepAliveReusesConnectionsUnlessSwitchedOff) {
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "no keep-alive");
    Options options = WithTimeout(10s);
    options.keep_alive = keep_alive;
    options.tcp_keepalive = 30s;
    Client client(options);
    auto first = client.Do(kBackground, Get(server_.Url("/port")));
    auto second = client.Do(kBackground, Get(server_.Url("/port")));
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(first->body == second->body, keep_alive) << first->body << " vs " << second->body;
  }
}

TEST_F(HttpTest, OneClientServesManyThreads) {
  Client client(WithTimeout(10s));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto result = client.Do(kBackground, Get(server_.Url(i % 2 == 0 ? "/hello" : "/bytes?n=20000&chunked=1")));
        if (result.ok() && result->status == 200) ++ok;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 48);
}

TEST_F(HttpTest, ConnectToKeepsTheHostName) {
  Client client(WithTimeout(10s));
  Request request = Get("http://backend.test:81/host");
  request.connect_to = {"backend.test:81:127.0.0.1:" + std::to_string(server_.port)};
  auto result = client.Do(kBackground, request);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->body, "backend.test:81");
  EXPECT_EQ(result->remote_address, "127.0.0.1:" + std::to_string(server_.port));
}

TEST_F(HttpTest, ResolvePinsHoldUntilDropped) {
  const std::string key = "pinned.invalid:" + std::to_string(server_.port);
  std::mutex mu;
  std::vector<std::string> pins = {key + ":127.0.0.1"};
  Options options = WithTimeout(10s);
  options.keep_alive = false;  // a reused connection would need no name
  options.resolve = [&] {
    std::lock_guard lock(mu);
    return pins;
  };
  Client client(options);
  const std::string url = "http://" + key + "/host";

  auto pinned = client.Do(kBackground, Get(url));
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();
  EXPECT_EQ(pinned->body, key);
  EXPECT_EQ(pinned->remote_address, "127.0.0.1:" + std::to_string(server_.port));

  // The pin stays in the shared name cache without being given again.
  {
    std::lock_guard lock(mu);
    pins.clear();
  }
  auto cached = client.Do(kBackground, Get(url));
  ASSERT_TRUE(cached.ok()) << cached.error().text();

  {
    std::lock_guard lock(mu);
    pins = {"-" + key};
  }
  auto dropped = client.Do(kBackground, Get(url));
  ASSERT_FALSE(dropped.ok());
  const auto* network = dropped.error().As<NetworkError>();
  ASSERT_NE(network, nullptr) << dropped.error().text();
  EXPECT_EQ(network->kind, NetworkError::Kind::kResolve);
  EXPECT_TRUE(network->dial);
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST_F(HttpTest, ProxyFunctionChoosesPerRequest) {
  struct Seen {
    std::string target;
    std::string authorization;
  };
  std::mutex mu;
  std::vector<Seen> proxied;
  TestServer proxy;
  proxy.Start([&](net::Request& req, net::Response& res) {
    std::lock_guard lock(mu);
    proxied.push_back({req.target, req.Header("Proxy-Authorization")});
    res.SetBody("via proxy", "text/plain");
  });
  // The environment names the proxy too: "" from the function must still go direct.
  ScopedEnv env("http_proxy", proxy.Url(""));

  std::vector<std::string> asked;
  Options options = WithTimeout(10s);
  options.proxy = [&](const std::string& url) -> std::string {
    asked.push_back(url);
    if (url.find("/count") != std::string::npos) return "";
    return "http://probe:s%3Acret@127.0.0.1:" + std::to_string(proxy.port);
  };
  Client client(options);

  auto via = client.Do(kBackground, Get(server_.Url("/hello")));
  ASSERT_TRUE(via.ok()) << via.error().text();
  EXPECT_EQ(via->body, "via proxy");
  EXPECT_EQ(via->remote_address, "127.0.0.1:" + std::to_string(proxy.port));
  EXPECT_TRUE(via->via_proxy);
  EXPECT_FALSE(via->direct());
  auto direct = client.Do(kBackground, Get(server_.Url("/count")));
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->body, "counted");
  EXPECT_FALSE(direct->via_proxy);
  EXPECT_TRUE(direct->direct());
  EXPECT_EQ(hits_.load(), 1);
  EXPECT_EQ(asked, (std::vector<std::string>{server_.Url("/hello"), server_.Url("/count")}));

  // Without a proxy function the environment decides.
  auto from_env = Client(WithTimeout(10s)).Do(kBackground, Get(server_.Url("/count")));
  ASSERT_TRUE(from_env.ok()) << from_env.error().text();
  EXPECT_EQ(from_env->body, "via proxy");
  EXPECT_TRUE(from_env->via_proxy);
  EXPECT_EQ(hits_.load(), 1);

  std::lock_guard lock(mu);
  ASSERT_EQ(proxied.size(), 2U);
  EXPECT_EQ(proxied[0].target, server_.Url("/hello"));  // absolute form
  EXPECT_EQ(proxied[0].authorization, "Basic cHJvYmU6czpjcmV0");  // probe:s:cret
  EXPECT_EQ(proxied[1].target, server_.Url("/count"));
  EXPECT_EQ(proxied[1].authorization, "");
}

// Without a proxy function libcurl picks the proxy from the environment; the answer says which.
TEST_F(HttpTest, SaysWhetherTheEnvironmentChoseAProxy) {
  TestServer proxy;
  proxy.Start([](net::Request&, net::Response& res) { res.SetBody("via proxy", "text/plain"); });
  const std::string proxyUrl = proxy.Url("");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    bool proxied;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxyUrl}}, true},
      {"HTTP_PROXY is not read for plain HTTP", {{"HTTP_PROXY", proxyUrl}}, false},
      {"https_proxy is for HTTPS", {{"https_proxy", proxyUrl}}, false},
      {"all_proxy", {{"all_proxy", proxyUrl}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxyUrl}}, true},
      {"an empty http_proxy counts as unset", {{"http_proxy", ""}, {"all_proxy", proxyUrl}}, true},
      {"an empty all_proxy", {{"all_proxy", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    for (const auto& [name, value] : c.environment) environment.push_back(std::make_unique<ScopedEnv>(name, value));
    auto answer = Client(WithTimeout(10s)).Do(kBackground, Get(server_.Url("/count")));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->body == "via proxy", c.proxied) << "libcurl's own choice";
    EXPECT_EQ(answer->via_proxy, c.proxied);
  }
}

TEST(HttpProxyTest, RefusedTunnelIsAProxyError) {
  std::mutex mu;
  std::vector<std::string> request_lines;
  RawServer proxy([&](int fd) {
    std::string request = ReadRequest(fd);
    {
      std::lock_guard lock(mu);
      request_lines.push_back(request.substr(0, request.find("\r\n")));
    }
    WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"probe\"\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
    close(fd);
  });
  Options options = WithTimeout(10s);
  options.proxy = [&](const std::string&) { return "http://probe:wrong@127.0.0.1:" + std::to_string(proxy.port); };
  Client client(options);

  auto tunnelled = client.Do(kBackground, Get("https://backend.test/v1/ping"));
  ASSERT_FALSE(tunnelled.ok());
  const auto* network = tunnelled.error().As<NetworkError>();
  ASSERT_NE(network, nullptr) << tunnelled.error().text();
  EXPECT_EQ(network->kind, NetworkError::Kind::kProxy);
  EXPECT_EQ(tunnelled.error().text(),
            "Get \"https://backend.test/v1/ping\": proxyconnect: the proxy answered 407 Proxy Authentication Required");

  // A plain request is answered by the proxy itself: its 407 is the response.
  auto plain = client.Do(kBackground, Get("http://backend.test/v1/ping"));
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->status, 407);

  std::lock_guard lock(mu);
  EXPECT_EQ(request_lines,
            (std::vector<std::string>{"CONNECT backend.test:443 HTTP/1.1", "GET http://backend.test/v1/ping HTTP/1.1"}));
}

// Network failures: a kind for callers and the usual wording for texts.
TEST(HttpFailureTest, KindsAndTexts) {
  using Kind = NetworkError::Kind;
  RawServer closes([](int fd) {
    ReadRequest(fd);
    close(fd);
  });
  RawServer cuts_short([](int fd) {
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    close(fd);
  });
  RawServer resets([](int fd) {
    ReadRequest(fd);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
  });
  TestServer plain;
  plain.Start([](net::Request&, net::Response& res) { res.status = 404; });
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());

  struct Case {
    std::string url;
    std::string proxy;  // "" for direct
    Kind kind;
    bool dial;
    std::string detail;  // the whole text after `Get "<url>": ` when `exact`, else a part of it
    bool exact;
  };
  const Case cases[] = {
      {"http://" + closed + "/x", "", Kind::kRefused, true, "dial tcp " + closed + ": connect: connection refused", true},
      {"http://host.invalid/x", "", Kind::kResolve, true, "dial tcp: lookup host.invalid: no such host", true},
      {"http://127.0.0.1:" + std::to_string(plain.port) + "/x", "http://" + closed, Kind::kProxy, true,
       "proxyconnect tcp: dial tcp " + closed + ": connect: connection refused", true},
      {"https://127.0.0.1:" + std::to_string(plain.port) + "/x", "", Kind::kTLS, false, "tls handshake", false},
      {closes.Url("/x"), "", Kind::kEOF, false, "EOF", true},
      {cuts_short.Url("/x"), "", Kind::kEOF, false, "unexpected EOF", true},
      {resets.Url("/x"), "", Kind::kReset, false, "connection reset by peer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Options options = WithTimeout(20s);
    options.proxy = [proxy = c.proxy](const std::string&) { return proxy; };
    auto result = Client(options).Do(kBackground, Get(c.url));
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().text();
    const auto* network = result.error().As<NetworkError>();
    ASSERT_NE(network, nullptr) << text;
    EXPECT_EQ(network->kind, c.kind) << text;
    EXPECT_EQ(network->dial, c.dial) << text;
    EXPECT_NE(network->curl_code, 0);
    const std::string prefix = "Get \"" + c.url + "\": ";
    if (c.exact) {
      EXPECT_EQ(text, prefix + c.detail);
    } else {
      EXPECT_EQ(text.substr(0, prefix.size()), prefix);
      EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    }
  }
}

TEST(HttpTextTest, PasswordsInUrlsAreHidden) {
  const std::string closed = std::to_string(ClosedPort());
  Request request = Get("http://user:secret@127.0.0.1:" + closed + "/x?q=1");
  request.method = "delete";
  auto result = Client(WithTimeout(10s)).Do(kBackground, request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Delete \"http://user:***@127.0.0.1:" + closed +
                                       "/x?q=1\": dial tcp 127.0.0.1:" + closed + ": connect: connection refused");
}

TEST(HttpTrustTest, RefusesAFileWithoutCertificates) {
  char dir_template[] = "/tmp/http-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_FALSE(WriteFileAtomic(dir + "/empty.pem", "not a certificate\n", 0600));

  const Error missing = TrustExtraCertificates(dir + "/absent.pem");
  EXPECT_NE(missing.text().find("http: не удалось прочитать сертификаты"), std::string::npos) << missing.text();
  const Error empty = TrustExtraCertificates(dir + "/empty.pem");
  EXPECT_NE(empty.text().find("нет сертификата"), std::string::npos) << empty.text();
  EXPECT_FALSE(internal::HaveExtraCertificates());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::base::http
