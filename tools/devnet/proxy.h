// A small HTTP proxy for development and tests: CONNECT tunnels and absolute-form requests
// ("GET http://host/path"), optional basic authentication, and a replaceable dial function that
// decides where each request goes. The engine stand-in serves its probe inbound with it, tests and
// the development backend run it as the exit node that the stand-in's "proxy" outbound reaches.
//
// Absolute-form requests are carried one per connection: the upstream request is sent with
// "Connection: close" and the client connection ends with the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "devnet/net.h"

namespace vantrel::devnet {

// Payload of a dial function's error meaning "refuse this request": the client connection is
// closed without an answer, as an engine's reject rule does.
struct Rejected {};

struct ProxyOptions {
  std::string host = "127.0.0.1";  // an IP literal
  int port = 0;                    // 0: any free port
  // User name to password; when empty, requests need no authentication.
  std::map<std::string, std::string> users;
  // Opens the upstream connection for one request; `cancel_fd` ends its waits when the proxy
  // stops. Absent: a direct TCP connection. A DialError with timeout answers 504, other errors
  // 502, a Rejected error closes the connection.
  std::function<base::Result<Fd>(const std::string& host, int port, int cancel_fd)> dial;
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds head_timeout{10000};
  // Told about refused, failed and carried requests (never credentials); may be called from
  // several threads at once.
  std::function<void(std::string_view line)> log;
};

class Proxy {
 public:
  // Binds the listener and starts serving.
  static base::Result<std::unique_ptr<Proxy>> Start(ProxyOptions options);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Closes the listener and every connection and waits for their threads. Idempotent.
  void Stop();

  int port() const { return port_; }
  const std::string& host() const { return options_.host; }
  std::string address() const { return JoinHostPort(options_.host, port_); }

  // Bytes carried from clients to upstreams and back, including the forwarded request heads of
  // absolute-form requests; counted as they are passed on, so a peer that has them sees them counted.
  int64_t uploaded() const { return uploaded_.load(); }
  int64_t downloaded() const { return downloaded_.load(); }
  // Requests that reached an upstream.
  int64_t carried() const { return carried_.load(); }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  Proxy(ProxyOptions options, Fd listener, int port, Fd cancel);
  void AcceptLoop();
  void Serve(Fd client);
  bool Authorized(std::string_view head) const;
  void Relay(int client, int upstream);
  void Log(std::string_view line) const;

  const ProxyOptions options_;
  Fd listener_;
  const int port_;
  Fd cancel_;  // eventfd, readable once Stop() began
  std::thread acceptor_;

  std::mutex mu_;
  std::list<Connection> connections_;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_

  std::atomic<int64_t> uploaded_{0};
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int64_t> carried_{0};
};

}  // namespace vantrel::devnet
