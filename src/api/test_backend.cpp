/*
 * Answers the api tests' requests from a table of routes and records what arrived. A test sets its
 * routes, calls Start, which fills in the port that Url needs, and reads the record through
 * Requests or Count. Server callbacks and the test share the routes and the record under one
 * mutex, and a Gate lets a handler wait until the test releases it.
 */
#include "api/test_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace vantrel::api::testing {
namespace {

using namespace std::chrono_literals;

// Loopback tests must not wander off through a proxy of the machine running them.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }
};
// Registered during static initialisation, so SetUp runs before the first test; googletest takes
// ownership of the object and deletes it.
const auto* const kNoProxyEnvironment = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

}  // namespace

void Backend::Reply(const std::string& method, const std::string& path, int status, std::string body,
                    std::string content_type) {
  Handle(method, path, [status, body = std::move(body), type = std::move(content_type)](const net::Request&,
                                                                                         net::Response& res) {
    res.status = status;
    res.SetBody(body, type);
  });
}

void Backend::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // The key looks like "POST /v1/auth/refresh"; setting the same route again replaces its handler.
  routes_[method + " " + path] = std::move(handler);
}

void Backend::CloseEveryConnection() {
  std::lock_guard lock(mu_);
  close_every_ = true;
}

void Backend::Start() {
  auto server = net::HttpServer::Listen([this](net::Request& req, net::Response& res) { Serve(req, res); });
  ASSERT_TRUE(server.ok()) << server.error().text();
  server_ = std::move(server).value();
  port = server_->port();
}

void Backend::Close() {
  if (server_) server_->Close();
}

void Backend::Serve(const net::Request& req, net::Response& res) {
  // The handler is copied under the lock but runs after its release, so one that blocks on a Gate
  // holds up neither Requests and Count nor other requests.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.body, req.Header("Host"), req.Header("Accept"),
                         req.Header("Content-Type"), req.Header("X-App-Version"), req.Header("Authorization")});
    auto it = routes_.find(req.method + " " + req.path);
    if (it != routes_.end()) handler = it->second;
    res.close = close_every_;
  }
  if (!handler) {
    res.status = 404;
    return;
  }
  handler(req, res);
}

std::vector<Seen> Backend::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int Backend::Count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  int count = 0;
  for (const Seen& seen : seen_) {
    // A target of "/a?x=1" counts as "/a"; without a '?', find gives npos and substr keeps the
    // whole target.
    if (seen.method == method && std::string_view(seen.target).substr(0, seen.target.find('?')) == path) ++count;
  }
  return count;
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Returns the final value of open_, so a gate that is already open lets the caller through at
  // once.
  return cv_.wait_for(lock, ctx.StopToken(), 20s, [this] { return open_; });
}

std::shared_ptr<Client> NewClient(std::vector<std::string> hosts, Options options) {
  // A zero or negative timeout becomes 10 s, while the connect limit is replaced whatever the
  // caller set.
  if (options.timeout <= base::Duration::zero()) options.timeout = 10s;
  options.connect_timeout = 5s;
  return New(std::move(hosts), "windows/1.6.4", std::move(options));
}

}  // namespace vantrel::api::testing
