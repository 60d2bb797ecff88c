/*
 * Starts real proxies on loopback and talks to them over sockets and an HTTP client, checking
 * three views of the same exchange: what the client gets back, what reaches the target, and what
 * the proxy counts or logs. StartProxy, WithUsers and WithDial set up the proxy, while
 * ThroughProxy, DialViaConnect and DialTCP play its clients. Several checks read a socket until
 * the peer closes, so they depend on the proxy closing its side. The stop tests bring connections
 * into a given state first, then time Stop().
 */
#include "devnet/proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http.h"
#include "net/http_server.h"

namespace vantrel::devnet {
namespace {

using namespace std::chrono_literals;

// An HTTP server on an ephemeral loopback port that records what reached it.
class Target {
 public:
  Target() {
    auto server = net::HttpServer::Listen([this](net::Request& req, net::Response& res) {
      // A 404 returns before last_ is written, so last() shows the latest /hello request and
      // nothing else.
      if (req.path != "/hello") {
        res.status = 404;
        return;
      }
      std::lock_guard lock(mu_);
      last_ = req;
      res.SetBody("hello from target", "text/plain");
    });
    EXPECT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
  }
  int port() const { return server_->port(); }
  // Returns a copy made under the lock, because the handler may write last_ while the test reads
  // it.
  net::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  net::Request last_;
  std::unique_ptr<net::HttpServer> server_;  // last: it goes first, before what its handler uses
};

// Returns null when the start fails, so callers check with ASSERT_NE before using the proxy.
// ASSERT macros work only in functions that return void, hence EXPECT here.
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

// The dial gets the host, the port and a descriptor that signals cancellation. A null function
// leaves the proxy to dial by itself, which the refused upstream case relies on.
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
  // The callback ignores the target's URL, so loopback targets go through the proxy too.
  // Credentials travel in the user part of proxy_url.
  options.proxy = [proxy_url](const std::string&) { return proxy_url; };
  options.keep_alive = false;
  return base::http::Client(options);
}

// Blocks until the peer closes. An orderly close and a receive error end it alike, so an empty
// result means only that no bytes came.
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
  net::Request seen = target.last();
  EXPECT_EQ(seen.path, "/hello");
  EXPECT_FALSE(seen.HasHeader("Proxy-Authorization"));
  EXPECT_EQ(seen.Header("Connection"), "close");
  EXPECT_EQ(proxy->carried(), 1);
  EXPECT_GT(proxy->uploaded(), 0);
  // The body alone is 17 bytes. The count must be larger because the response head is counted with
  // it.
  EXPECT_GT(proxy->downloaded(), static_cast<int64_t>(std::string("hello from target").size()));

  // A wrong password, an unknown user and no credentials at all must get the same 407 and the same
  // challenge.
  for (const char* wrong : {"http://probe:wrong@", "http://other:s3cret@", "http://"}) {
    SCOPED_TRACE(wrong);
    auto refused = ThroughProxy(wrong + proxy->address()).Do(base::Context::Background(), Get(url));
    ASSERT_TRUE(refused.ok()) << refused.error().text();
    EXPECT_EQ(refused->status, 407);
    EXPECT_EQ(refused->header("Proxy-Authenticate"), "Basic realm=\"devnet\"");
  }
  // Still 1 from the first request: the three refused ones do not count as carried.
  EXPECT_EQ(proxy->carried(), 1);
}

// A CONNECT tunnel passes a half-close on: the server reads to the end before it answers.
TEST(ProxyTest, ConnectTunnelCarriesHalfClose) {
  int port = 0;
  auto listener = Listen("127.0.0.1", 0, port);
  ASSERT_TRUE(listener.ok());
  // ReadToEnd returns here only once the client's shutdown has come through the tunnel. Leaving
  // the lambda closes conn, which in turn ends the client's own ReadToEnd.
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
  // Only tunnelled bytes count, not the CONNECT exchange: 100000 up, and the 10 characters of "got
  // 100000" down.
  EXPECT_EQ(exit_node->uploaded(), 100000);
  EXPECT_EQ(exit_node->downloaded(), 10);

  // The server thread has finished by now, but the 407 comes from the proxy itself and needs no
  // upstream.
  auto refused = DialViaConnect({"127.0.0.1", exit_node->port(), "vless", "wrong"}, "127.0.0.1", port, 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("407 Proxy Authentication Required"), std::string::npos) << refused.error().text();
}

TEST(ProxyTest, DialFailuresAnswerLikeAGateway) {
  // Listen picks a free port and the block's end closes it, which leaves a port number that nobody
  // listens on.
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
         // The payload gives the kind of failure: DialError{true} is expected to become a 504,
         // while Rejected below must close the connection without a response.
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
    // The HTTP client reports a connection closed without a response as an error, so there is no
    // status to compare.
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
  // Nobody accepts on the listener. The kernel completes the connection from the backlog, which is
  // enough for the tunnel to open and then stay silent.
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

// What a proxy logs.
class LogLines {
 public:
  // The returned function keeps a pointer to this object, so the LogLines must outlive the proxy
  // that logs to it. Each line is copied, as a string_view does not own its text.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sends one more byte every 20ms until the peer closes; false when it answers instead or never
// closes within 5s.
bool TrickleUntilClosed(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < give_up) {
    // A failed write also shows that the peer has closed.
    if (!WriteAll(fd, "x")) return true;
    pollfd readable{fd, POLLIN, 0};
    // The poll both paces the bytes and watches for the peer. When it reports something, a receive
    // of zero or less is the close being waited for, and a byte of data is an answer, which gives
    // false.
    if (::poll(&readable, 1, 20) > 0) {
      char c = 0;
      return ::recv(fd, &c, 1, 0) <= 0;
    }
  }
  return false;
}

TEST(ProxyTest, UnservedRequestHeads) {
  // What the client does after sending: only read, keep adding bytes, or half-close so that the
  // proxy sees the end of input.
  enum class Then { kWait, kTrickle, kStopSending };
  struct Case {
    const char* name;
    std::string sent;
    Then then;
    std::string answer;  // the start of what comes back; empty: the connection closes without one
    std::string log;     // empty: no line
  };
  // A valid request line without the blank line that ends a head, so the cases built on it stay
  // incomplete.
  const std::string line = "GET http://127.0.0.1/ HTTP/1.1\r\n";
  const Case cases[] = {
      // Each byte comes well within the time limit, the whole head never does.
      {"whole-head deadline", line + "X-Slow: ", Then::kTrickle, "", "read request: read: i/o timeout"},
      {"head over the limit", line + "X-Big: " + std::string(70000, 'x'), Then::kWait, "", "read request: request head too large"},
      {"cut-short head", line, Then::kStopSending, "", "read request: unexpected EOF"},
      {"closed before asking", "", Then::kStopSending, "", ""},
      {"malformed request line", "HELLO\r\n\r\n", Then::kWait, "HTTP/1.1 400 ", "malformed request line"},
      {"origin-form request", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", Then::kWait, "HTTP/1.1 400 ",
       "GET /x: only CONNECT and absolute http:// requests are served"},
      {"CONNECT without a port", "CONNECT example.net HTTP/1.1\r\n\r\n", Then::kWait, "HTTP/1.1 400 ", ""},
  };
  // At one byte every 20ms, about 15 bytes fit into this time. A limit that restarted with each
  // read would not expire, so the trickle case tells the two apart.
  constexpr auto kHeadTimeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the proxy, so it is destroyed after it and the sink stays valid throughout.
    LogLines log;
    ProxyOptions options;
    options.head_timeout = kHeadTimeout;
    options.log = log.Sink();
    auto proxy = StartProxy(std::move(options));
    ASSERT_NE(proxy, nullptr);
    // The proxy's deadline runs from its accept, which may come before the dial returns here.
    const auto started = std::chrono::steady_clock::now();
    auto client = DialTCP("127.0.0.1", proxy->port(), 5s);
    ASSERT_TRUE(client.ok()) << client.error().text();
    WriteAll(client->get(), c.sent);  // may fail once the proxy gave up on a head that is too large
    if (c.then == Then::kTrickle) {
      EXPECT_TRUE(TrickleUntilClosed(client->get()));
      EXPECT_GE(std::chrono::steady_clock::now() - started, kHeadTimeout);
    } else {
      if (c.then == Then::kStopSending) ::shutdown(client->get(), SHUT_WR);
      const std::string answer = ReadToEnd(client->get());
      EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
      // The prefix comparison above passes for any answer when the expected start is empty, so
      // silence needs its own check.
      if (c.answer.empty()) {
        EXPECT_EQ(answer, "");
      }
    }
    // Compares the whole list, so an extra line fails as well as a missing one.
    EXPECT_EQ(log.Get(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    EXPECT_EQ(proxy->carried(), 0);
  }
}

// A dial that waits for a hop's answer ends with the proxy's stop, long before its own time-out.
TEST(ProxyTest, StopCancelsDialsInProgress) {
  int hop_port = 0;
  auto silent_hop = Listen("127.0.0.1", 0, hop_port);  // takes connections, never answers
  ASSERT_TRUE(silent_hop.ok());
  // Tells the test that the dial has begun. Without it Stop() could run before there was a dial to
  // cancel. A promise can be set once, which fits the single CONNECT sent here.
  std::promise<void> dialing;
  std::future<void> dial_started = dialing.get_future();
  auto proxy = StartProxy(WithDial([&](const std::string& host, int port, int cancel_fd) {
    dialing.set_value();
    // Passing cancel_fd on is what lets Stop() interrupt the wait. The 20s time-out is far above
    // the 5s checked below, so a dial that merely ran out would fail the test.
    return DialViaConnect({"127.0.0.1", hop_port, "", ""}, host, port, 20s, cancel_fd);
  }));
  ASSERT_NE(proxy, nullptr);
  auto client = DialTCP("127.0.0.1", proxy->port(), 5s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE(WriteAll(client->get(), "CONNECT example.net:443 HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(dial_started.wait_for(5s), std::future_status::ready);

  const auto started = std::chrono::steady_clock::now();
  proxy->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The cancelled dial brings no gateway error: the client sees the connection close and nothing
  // else.
  EXPECT_EQ(ReadToEnd(client->get()), "");
}

TEST(ProxyTest, Base64RoundTrip) {
  // The lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding.
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "user:p@ss:word"}) {
    std::string decoded;
    ASSERT_TRUE(DecodeBase64(Base64(text), decoded)) << text;
    EXPECT_EQ(decoded, text);
  }
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  std::string out;
  // In order: a length that is not a multiple of four, padding before data, a character outside
  // the alphabet, padding alone, and data after padding.
  for (std::string_view bad : {"Zm9", "Zm=v", "Z!9v", "====", "Zg==Zg=="}) EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
}

}  // namespace
}  // namespace vantrel::devnet
