/*
 * Runs a parsed document: its HTTP inbounds become devnet proxies, and an optional control API
 * reports the bytes they carried. For each connection a proxy calls the dial callback built in
 * Start, which asks Decide for a verdict and then refuses, connects directly or goes through the
 * outbound's server. The callbacks share ownership of the document but hold the log by reference,
 * so the log must outlive the Instance. The control API in turn reads its Instance on each totals
 * request and is stopped before the proxies.
 */
#include "engine-standin/instance.h"

#include <string>
#include <utility>

#include "base/host_port.h"
#include "devnet/net.h"
#include "engine-standin/router.h"
#include "net/http_server.h"

namespace vantrel::standin {

// The Clash-compatible control API: GET /connections answers the carried byte totals.
class ControlAPI {
 public:
  ControlAPI(const Instance& instance, std::string secret) : instance_(instance), secret_(std::move(secret)) {}
  ~ControlAPI() { Stop(); }
  ControlAPI(const ControlAPI&) = delete;
  ControlAPI& operator=(const ControlAPI&) = delete;

  // server_ is set only on success, so Stop after a failed Listen does nothing. The handler
  // captures this, which ties the server to this object's address and lifetime.
  base::Error Listen(const std::string& host, int port) {
    net::ServerOptions options;
    options.host = host;
    options.port = port;
    options.mayBlock = [](const net::Request&) { return false; };  // every answer is at hand
    auto server = net::HttpServer::Listen([this](net::Request& req, net::Response& res) { Serve(req, res); },
                                          std::move(options));
    if (!server.ok()) return server.error();
    server_ = std::move(server).value();
    return {};
  }

  void Stop() {
    if (server_) server_->Close();
  }

 private:
  void Serve(const net::Request& req, net::Response& res) const {
    // One request per connection: a poller dials anew for every reading and leaves nothing idle.
    res.close = true;
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 404;
      return;
    }
    if (req.path == "/connections") {
      if (!Authorized(req, res)) return;
      // The totals are summed at the time of the request, and the connection list is always empty.
      res.SetBody("{\"connections\":[],\"downloadTotal\":" + std::to_string(instance_.downloaded()) +
                      ",\"memory\":0,\"uploadTotal\":" + std::to_string(instance_.uploaded()) + "}",
                  "application/json");
    } else if (req.path == "/version") {
      if (!Authorized(req, res)) return;
      res.SetBody("{\"meta\":false,\"version\":\"engine-standin\"}", "application/json");
    } else if (req.path == "/") {
      res.SetBody("{\"hello\":\"clash\"}", "application/json");
    } else {
      res.status = 404;
    }
  }

  bool Authorized(const net::Request& req, net::Response& res) const {
    // With an empty secret_ the header isn't looked at. Otherwise it must match exactly: for the
    // secret "c0ffee" that is "Bearer c0ffee". On false the 401 is already filled in, so the
    // caller just returns.
    if (secret_.empty() || req.Header("Authorization") == "Bearer " + secret_) return true;
    res.status = 401;
    res.SetBody("{\"message\":\"Unauthorized\"}", "application/json");
    return false;
  }

  const Instance& instance_;
  const std::string secret_;
  std::unique_ptr<net::HttpServer> server_;
};

Instance::Instance(std::shared_ptr<const Document> doc, EngineLog& log) : doc_(std::move(doc)), log_(log) {}

// Defined here, where ControlAPI is a complete type, as destroying the unique_ptr to it requires.
// After an explicit Stop this runs Stop a second time.
Instance::~Instance() { Stop(); }

base::Result<std::unique_ptr<Instance>> Instance::Start(Document doc, EngineLog& log, std::chrono::milliseconds dial_timeout) {
  // The constructor is private, so std::make_unique can't call it. An early return below destroys
  // the instance, which stops the proxies started so far.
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
    // Captures shared by value, so the document lives as long as the callback does. Only the host
    // goes to Decide; the port plays no part in the choice.
    options.dial = [&log, shared, name, dial_timeout](const std::string& host, int port, int cancel) -> base::Result<devnet::Fd> {
      const std::string target = base::JoinHostPort(host, port);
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
    // The list is complete before the control API starts and isn't changed afterwards, so
    // uploaded() and downloaded() can walk it from a request without a lock.
    instance->inbounds_.push_back(std::move(*proxy));
  }
  if (shared->clash_api) {
    // The reference stays valid when the unique_ptr is returned, because the Instance itself
    // doesn't move.
    instance->control_ = std::make_unique<ControlAPI>(*instance, shared->clash_api->secret);
    if (base::Error err = instance->control_->Listen(shared->clash_api->host, shared->clash_api->port)) return err;
    log.Write(Level::kInfo, "clash-api: listening on " + base::JoinHostPort(shared->clash_api->host, shared->clash_api->port));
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
