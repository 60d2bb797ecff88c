// A control server on a real loopback port with the token read from its page, a fixture of it over
// a FakeCore, and a plain HTTP client for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "control_server/fake_core.h"
#include "support/raw_client.h"
#include "ui/server.h"

namespace vantrel::ui {

// The program's own HTTP client pointed at one loopback port; connections are kept alive between
// requests of one TestClient.
class TestClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Answer = base::Result<base::http::Response>;

  explicit TestClient(int port) : port_(port), http_(options()) {}

  Answer Get(const std::string& path, Headers headers = {}) const { return Send("GET", path, std::move(headers), ""); }
  Answer Post(const std::string& path, Headers headers, std::string body, const std::string& type) const {
    headers.emplace_back("Content-Type", type);
    return Send("POST", path, std::move(headers), std::move(body));
  }
  Answer Post(const std::string& path, std::string body, const std::string& type) const {
    return Post(path, {}, std::move(body), type);
  }

 private:
  static base::http::Options options() {
    base::http::Options options;
    options.timeout = std::chrono::seconds(20);
    options.connect_timeout = std::chrono::seconds(10);
    options.max_redirects = 0;
    options.proxy = [](const std::string&) { return std::string(); };
    return options;
  }


 public:
  Answer Send(std::string method, const std::string& path, Headers headers, std::string body) const {
    base::http::Request request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return http_.Do(base::Context::Background(), request);
  }

 private:
  int port_;
  base::http::Client http_;
};

// A started server with its port, its page prefix "/<path secret>/" and the token.
struct ServedPage {
  std::unique_ptr<Server> server;
  int port = 0;
  std::string prefix;
  std::string token;
};

// Starts a server over `core` and reads the token from its page, the only place a window finds
// it. A failure fails the test; `out.server` is set as soon as the server runs, so that it can be
// closed.
inline void ServePage(Core& core, ServerOptions options, ServedPage& out) {
  auto server = NewServer(core, std::move(options));
  ASSERT_TRUE(server.ok()) << server.error().text();
  out.server = std::move(server).value();
  // "http://127.0.0.1:<port>/<48 hex digits>/"
  const std::string& url = out.server->URL();
  const std::string scheme = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(scheme)) << url;
  size_t slash = url.find('/', scheme.size());
  ASSERT_NE(slash, std::string::npos) << url;
  out.port = std::stoi(url.substr(scheme.size(), slash - scheme.size()));
  out.prefix = url.substr(slash);
  ASSERT_EQ(out.prefix.size(), 50u) << url;
  ASSERT_EQ(out.prefix.find_first_not_of("0123456789abcdef", 1), 49u) << url;
  auto page = TestClient(out.port).Get(out.prefix);
  ASSERT_TRUE(page.ok()) << page.error().text();
  const std::string marker = "window.__VANTREL_TOKEN__=\"";
  size_t at = page->body.find(marker);
  ASSERT_NE(at, std::string::npos);
  out.token = page->body.substr(at + marker.size(), 48);
  ASSERT_EQ(out.token.find_first_not_of("0123456789abcdef"), std::string::npos) << out.token;
  ASSERT_EQ(page->body.substr(at + marker.size() + 48, 2), "\";");
}

class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Close());
    }
  }

  void StartServer(ServerOptions options = {}) {
    ServedPage page;
    ServePage(core_, std::move(options), page);
    server_ = std::move(page.server);
    port_ = page.port;
    prefix_ = std::move(page.prefix);
    token_ = std::move(page.token);
  }

  TestClient Client() const { return TestClient(port_); }

  TestClient::Headers TokenHeader() const { return {{"X-Vantrel-Token", token_}}; }

  TestClient::Answer Get(const std::string& path) { return Client().Get(path, TokenHeader()); }
  TestClient::Answer Post(const std::string& path, const std::string& body) {
    return Client().Post(path, TokenHeader(), body, "application/json");
  }

  FakeCore core_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string prefix_;
  std::string token_;
};

}  // namespace vantrel::ui
