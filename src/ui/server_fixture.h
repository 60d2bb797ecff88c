// A control server over a FakeCore on a real loopback port, and plain HTTP clients for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ui/fake_core.h"
#include "ui/server.h"

namespace vantrel::ui {

class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Close());
    }
  }

  void StartServer(ServerOptions options = {}) {
    auto server = NewServer(core_, std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(server).value();
    // "http://127.0.0.1:<port>/<48 hex digits>/"
    const std::string& url = server_->URL();
    const std::string scheme = "http://127.0.0.1:";
    ASSERT_TRUE(url.starts_with(scheme)) << url;
    size_t slash = url.find('/', scheme.size());
    ASSERT_NE(slash, std::string::npos) << url;
    port_ = std::stoi(url.substr(scheme.size(), slash - scheme.size()));
    prefix_ = url.substr(slash);
    ASSERT_EQ(prefix_.size(), 50u) << url;
    ASSERT_EQ(prefix_.find_first_not_of("0123456789abcdef", 1), 49u) << url;
    // The token reaches the window only inside the page.
    auto page = Client().Get(prefix_);
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    const std::string marker = "window.__VANTREL_TOKEN__=\"";
    size_t at = page->body.find(marker);
    ASSERT_NE(at, std::string::npos);
    token_ = page->body.substr(at + marker.size(), 48);
    ASSERT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos) << token_;
    ASSERT_EQ(page->body.substr(at + marker.size() + 48, 2), "\";");
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(20));
    client.set_write_timeout(std::chrono::seconds(20));
    return client;
  }

  httplib::Headers TokenHeader() const { return {{"X-Vantrel-Token", token_}}; }

  httplib::Result Get(const std::string& path) { return Client().Get(path, TokenHeader()); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path, TokenHeader(), body, "application/json");
  }

  FakeCore core_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string prefix_;
  std::string token_;
};

}  // namespace vantrel::ui
