#include "devnet/proxy.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/http.h"

namespace vantrel::devnet {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on an ephemeral loopback port that records what reached it.
class Target {
 public:
  Target() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_ = req;
      res.set_content("hello from target", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Target() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  httplib::Request last_;
};

std::unique_ptr<Proxy> StartProxy(ProxyOptions options = {}) {
  auto started = Proxy::Start(std::move(options));
  EXPECT_TRUE(started.ok()) << started.error().text();
  return started.ok() ? std::move(*started) : nullptr;
}

ProxyOptions WithUsers(std::map<std::string, std::string> users) {
  ProxyOptions options;
  options.users = std::move(users);
  return options;
}

ProxyOptions WithDial(std::function<base::Result<Fd>(const std::string&, int, int)> dial) {
  ProxyOptions options;
  options.dial = std::move(dial);
  return options;
}

base::http::Request Get(const std::string& url) {
  base::http::Request request;
  request.url = url;
  return request;
}

base::http::Client ThroughProxy(const std::string& proxy_url) {
  base::http::Options options;
  options.timeout = 10s;
  options.proxy = [proxy_url](const std::string&) { return proxy_url; };
  options.keep_alive = false;
  return base::http::Client(options);
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

TEST(ProxyTest, AbsoluteFormRequestWithAuthentication) {
  Target target;
  auto proxy = StartProxy(WithUsers({{"probe", "s3cret"}}));
  ASSERT_NE(proxy, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/hello";

  auto answer = ThroughProxy("http://probe:s3cret@" + proxy->address()).Do(base::Context::Background(), Get(url));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello from target");
  // The upstream request is in origin form, without the proxy's credentials, and closes.
  httplib::Request seen = target.last();
  EXPECT_EQ(seen.path, "/hello");
  EXPECT_FALSE(seen.has_header("Proxy-Authorization"));
  EXPECT_EQ(seen.get_header_value("Connection"), "close");
  EXPECT_EQ(proxy->carried(), 1);
  EXPECT_GT(proxy->uploaded(), 0);
  EXPECT_GT(proxy->downloaded(), static_cast<int64_t>(std::string("hello from target").size()));

  for (const char* wrong : {"http://probe:wrong@", "http://other:s3cret@", "http://"}) {
    SCOPED_TRACE(wrong);
    auto refused = ThroughProxy(wrong + proxy->address()).Do(base::Context::Background(), Get(url));
    ASSERT_TRUE(refused.ok()) << refused.error().text();
    EXPECT_EQ(refused->status, 407);
    EXPECT_EQ(refused->header("Proxy-Authenticate"), "Basic realm=\"devnet\"");
  }
  EXPECT_EQ(proxy->carried(), 1);
}

// A CONNECT tunnel passes a half-close on: the server reads to the end before it answers.
TEST(ProxyTest, ConnectTunnelCarriesHalfClose) {
  int port = 0;
  auto listener = Listen("127.0.0.1", 0, port);
  ASSERT_TRUE(listener.ok());
  std::thread server([fd = listener->get()] {
    Fd conn(::accept(fd, nullptr, nullptr));
    std::string got = ReadToEnd(conn.get());
    WriteAll(conn.get(), "got " + std::to_string(got.size()));
  });
  auto exit_node = StartProxy(WithUsers({{"vless", "uuid-1"}}));
  ASSERT_NE(exit_node, nullptr);

  auto tunnel = DialViaConnect({"127.0.0.1", exit_node->port(), "vless", "uuid-1"}, "127.0.0.1", port, 5s);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  ASSERT_TRUE(WriteAll(tunnel->get(), std::string(100000, 'x')));
  ::shutdown(tunnel->get(), SHUT_WR);
  EXPECT_EQ(ReadToEnd(tunnel->get()), "got 100000");
  server.join();
  EXPECT_EQ(exit_node->uploaded(), 100000);
  EXPECT_EQ(exit_node->downloaded(), 10);

  auto refused = DialViaConnect({"127.0.0.1", exit_node->port(), "vless", "wrong"}, "127.0.0.1", port, 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("407 Proxy Authentication Required"), std::string::npos) << refused.error().text();
}

TEST(ProxyTest, DialFailuresAnswerLikeAGateway) {
  int closed_port = 0;
  {
    auto probe = Listen("127.0.0.1", 0, closed_port);
    ASSERT_TRUE(probe.ok());
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  struct Case {
    const char* name;
    std::function<base::Result<Fd>(const std::string&, int, int)> dial;
    int status;  // 0: the connection is closed without an answer
  };
  const Case cases[] = {
      {"refused upstream", nullptr, 502},
      {"timed out upstream", [](const std::string&, int, int) -> base::Result<Fd> {
         return base::Error::WithPayload("dial tcp 10.0.0.1:80: i/o timeout", DialError{true});
       }, 504},
      {"rejected by rule", [](const std::string&, int, int) -> base::Result<Fd> {
         return base::Error::WithPayload("rejected", Rejected{});
       }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = StartProxy(WithDial(c.dial));
    ASSERT_NE(proxy, nullptr);
    auto answer = ThroughProxy("http://" + proxy->address()).Do(base::Context::Background(), Get(url));
    if (c.status == 0) {
      EXPECT_FALSE(answer.ok());
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      EXPECT_EQ(answer->status, c.status);
    }
    EXPECT_EQ(proxy->carried(), 0);
  }
}

TEST(ProxyTest, StopEndsOpenTunnelsPromptly) {
  int port = 0;
  auto listener = Listen("127.0.0.1", 0, port);
  ASSERT_TRUE(listener.ok());
  auto proxy = StartProxy();
  ASSERT_NE(proxy, nullptr);
  auto tunnel = DialViaConnect({"127.0.0.1", proxy->port(), "", ""}, "127.0.0.1", port, 5s);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().text();
  // A second connection that never sends a head.
  auto idle = DialTCP("127.0.0.1", proxy->port(), 5s);
  ASSERT_TRUE(idle.ok());

  const auto started = std::chrono::steady_clock::now();
  proxy->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ReadToEnd(tunnel->get()), "");  // closed by the proxy
  proxy->Stop();                            // again: nothing happens
}

TEST(ProxyTest, Base64RoundTrip) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "user:p@ss:word"}) {
    std::string decoded;
    ASSERT_TRUE(DecodeBase64(Base64(text), decoded)) << text;
    EXPECT_EQ(decoded, text);
  }
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  std::string out;
  for (std::string_view bad : {"Zm9", "Zm=v", "Z!9v", "====", "Zg==Zg=="}) EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
}

TEST(NetTest, SplitHostPort) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(SplitHostPort("[::1]:8080", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(SplitHostPort("example.net:1", host, port));
  EXPECT_EQ(host, "example.net");
  for (std::string_view bad : {"example.net", "::1:80", "h:0", "h:65536", "h:", "h:8o"}) {
    EXPECT_FALSE(SplitHostPort(bad, host, port)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::devnet
