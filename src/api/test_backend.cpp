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
const auto* const kNoProxyEnvironment = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

}  // namespace

Backend::Backend() {
  // Every open connection holds a worker; the concurrency tests open fifty at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(72); };
  server_.set_keep_alive_timeout(1);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_.Get(".*", serve);
  server_.Post(".*", serve);
}

Backend::~Backend() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void Backend::Reply(const std::string& method, const std::string& path, int status, std::string body,
                    std::string content_type) {
  Handle(method, path, [status, body = std::move(body), type = std::move(content_type)](const httplib::Request&,
                                                                                         httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  });
}

void Backend::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[method + " " + path] = std::move(handler);
}

void Backend::CloseEveryConnection() { server_.set_keep_alive_max_count(1); }

void Backend::Start() {
  port = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

void Backend::Serve(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{req.method, req.target, req.body, req.get_header_value("Host"),
                         req.get_header_value("Accept"), req.get_header_value("Content-Type"),
                         req.get_header_value("X-App-Version"), req.get_header_value("Authorization")});
    auto it = routes_.find(req.method + " " + req.path);
    if (it != routes_.end()) handler = it->second;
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
    if (seen.method == method && std::string_view(seen.target).substr(0, seen.target.find('?')) == path) ++count;
  }
  return count;
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 20s, [this] { return open_; });
}

std::shared_ptr<Client> NewClient(std::vector<std::string> hosts, Options options) {
  if (options.timeout <= base::Duration::zero()) options.timeout = 10s;
  options.connect_timeout = 5s;
  return New(std::move(hosts), "windows/1.6.4", std::move(options));
}

}  // namespace vantrel::api::testing
