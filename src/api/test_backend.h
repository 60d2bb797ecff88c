// Loopback stand-ins for the service backend in the api tests: a recording HTTP server with canned
// answers per route, a raw socket server for answers an HTTP server cannot give, and a
// loopback port nothing listens on.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "net/http_server.h"
#include "support/raw_server.h"

namespace vantrel::api::testing {

// One request as the backend saw it.
struct Seen {
  std::string method;
  std::string target;  // path with its query
  std::string body;
  std::string host;
  std::string accept;
  std::string content_type;
  std::string app_version;
  std::string authorization;
};

// An HTTP server on an ephemeral loopback port. Every request is recorded; "METHOD /path" routes
// answer as set, anything else with 404 and an empty body.
class Backend {
 public:
  using Handler = std::function<void(const net::Request&, net::Response&)>;

  Backend() = default;
  ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // One request per connection, so that every request dials anew.
  void CloseEveryConnection();
  void Start();
  // Stops serving and returns once every running handler has; a test whose handlers refer to its
  // own locals calls it before they end.
  void Close();

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<Seen> Requests() const;
  int Count(std::string_view method, std::string_view path) const;

  int port = 0;

 private:
  void Serve(const net::Request& req, net::Response& res);

  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;  // guarded by mu_
  std::vector<Seen> seen_;                 // guarded by mu_
  bool close_every_ = false;               // guarded by mu_
  // Last: it goes first, so no handler runs on a half-destroyed backend.
  std::unique_ptr<net::HttpServer> server_;
};

// Bare loopback servers for answers no HTTP server gives.
using vantrel::testing::ClosedUrl;
using vantrel::testing::RawServer;
using vantrel::testing::ReadRequest;
using vantrel::testing::WriteAll;

// Holds handlers until the test releases them (at the latest after 20 s, when it ends, or when the
// waiting request's context ends). A request whose client gave up may reach its handler after the
// test body ended: such a handler shares the gate through a shared_ptr instead of a reference to a
// local.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open();
  // False when the wait ran out or `ctx` ended instead.
  bool Wait(const base::Context& ctx = base::Context::Background());

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// A client with the shipped version label and time limits short enough for tests.
std::shared_ptr<Client> NewClient(std::vector<std::string> hosts, Options options = {});

inline const base::Context kBackground = base::Context::Background();

}  // namespace vantrel::api::testing
