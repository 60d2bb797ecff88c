#include "engine-standin/instance.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/text.h"
#include "devnet/net.h"
#include "engine-standin/router.h"

namespace vantrel::standin {

// The Clash-compatible control API: GET /connections answers the carried byte totals.
class ControlAPI {
 public:
  ControlAPI(const Instance& instance, std::string secret) : instance_(instance), secret_(std::move(secret)) {
    // One request per connection: an idle keep-alive would hold up the stop by its whole timeout.
    server_.set_keep_alive_max_count(1);
    server_.Get("/connections", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Authorized(req, res)) return;
      res.set_content("{\"connections\":[],\"downloadTotal\":" + std::to_string(instance_.downloaded()) +
                          ",\"memory\":0,\"uploadTotal\":" + std::to_string(instance_.uploaded()) + "}",
                      "application/json");
    });
    server_.Get("/version", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Authorized(req, res)) return;
      res.set_content("{\"meta\":false,\"version\":\"engine-standin\"}", "application/json");
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"hello\":\"clash\"}", "application/json");
    });
  }
  ~ControlAPI() { Stop(); }
  ControlAPI(const ControlAPI&) = delete;
  ControlAPI& operator=(const ControlAPI&) = delete;

  base::Error Listen(const std::string& host, int port) {
    errno = 0;
    if (!server_.bind_to_port(host.c_str(), port)) {
      int code = errno;
      return base::Error::New("listen tcp " + devnet::JoinHostPort(host, port) + ": bind: " +
                              (code != 0 ? std::string(std::strerror(code)) : std::string("failed")));
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Authorized(const httplib::Request& req, httplib::Response& res) const {
    if (secret_.empty() || req.get_header_value("Authorization") == "Bearer " + secret_) return true;
    res.status = 401;
    res.set_content("{\"message\":\"Unauthorized\"}", "application/json");
    return false;
  }

  const Instance& instance_;
  const std::string secret_;
  httplib::Server server_;
  std::thread thread_;
};

Instance::Instance(std::shared_ptr<const Document> doc, EngineLog& log) : doc_(std::move(doc)), log_(log) {}

Instance::~Instance() { Stop(); }

base::Result<std::unique_ptr<Instance>> Instance::Start(Document doc, EngineLog& log, std::chrono::milliseconds dial_timeout) {
  std::unique_ptr<Instance> instance(new Instance(std::make_shared<const Document>(std::move(doc)), log));
  std::shared_ptr<const Document> shared = instance->doc_;
  for (const HttpInbound& inbound : shared->http_inbounds) {
    const std::string name = "inbound/http[" + inbound.tag + "]";
    devnet::ProxyOptions options;
    options.host = inbound.listen;
    options.port = inbound.listen_port;
    options.users = inbound.users;
    options.dial_timeout = dial_timeout;
    options.log = [&log, name](std::string_view line) { log.Write(Level::kInfo, name + ": " + std::string(line)); };
    options.dial = [&log, shared, name, dial_timeout](const std::string& host, int port, int cancel) -> base::Result<devnet::Fd> {
      const std::string target = devnet::JoinHostPort(host, port);
      Decision decision = Decide(*shared, host);
      if (decision.reject) {
        log.Write(Level::kInfo, name + ": " + target + " rejected by route rule " + std::to_string(decision.rule));
        return base::Error::WithPayload("rejected", devnet::Rejected{});
      }
      const Outbound* outbound = shared->FindOutbound(decision.outbound);
      log.Write(Level::kInfo, name + ": " + target + " via outbound/" + outbound->type + "[" + outbound->tag + "]");
      if (outbound->type == "direct") return devnet::DialTCP(host, port, dial_timeout, cancel);
      // The development exit node: an HTTP CONNECT hop that knows the level's credential.
      return devnet::DialViaConnect({outbound->server, outbound->server_port, outbound->type, outbound->secret}, host, port,
                                    dial_timeout, cancel);
    };
    auto proxy = devnet::Proxy::Start(std::move(options));
    if (!proxy.ok()) return proxy.error();
    log.Write(Level::kInfo, name + ": listening on " + (*proxy)->address() + " (" + std::to_string(inbound.users.size()) +
                                " user(s))");
    instance->inbounds_.push_back(std::move(*proxy));
  }
  if (shared->clash_api) {
    instance->control_ = std::make_unique<ControlAPI>(*instance, shared->clash_api->secret);
    if (base::Error err = instance->control_->Listen(shared->clash_api->host, shared->clash_api->port)) return err;
    log.Write(Level::kInfo, "clash-api: listening on " + devnet::JoinHostPort(shared->clash_api->host, shared->clash_api->port));
  }
  return instance;
}

void Instance::Stop() {
  if (control_) control_->Stop();
  for (auto& inbound : inbounds_) inbound->Stop();
}

int64_t Instance::uploaded() const {
  int64_t total = 0;
  for (const auto& inbound : inbounds_) total += inbound->uploaded();
  return total;
}

int64_t Instance::downloaded() const {
  int64_t total = 0;
  for (const auto& inbound : inbounds_) total += inbound->downloaded();
  return total;
}

}  // namespace vantrel::standin
