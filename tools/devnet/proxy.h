// A small HTTP proxy for development and tests: CONNECT tunnels and absolute-form requests
// ("GET http://host/path"), optional basic authentication, and a replaceable dial function that
// decides where each request goes. The engine stand-in serves its probe inbound with it, tests and
// the development backend run it as the exit node that the stand-in's "proxy" outbound reaches.
//
// Absolute-form requests are carried one per connection: the upstream request is sent with
// "Connection: close" and the client connection ends with the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/host_port.h"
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
  // Opens the upstream connection for one request, on a thread of its own; `cancel_fd` ends its
  // waits when the proxy stops. Absent: a direct TCP connection. A DialError with timeout answers
  // 504, other errors 502, a Rejected error closes the connection.
  std::function<base::Result<Fd>(const std::string& host, int port, int cancel_fd)> dial;
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds head_timeout{10000};  // for the whole request head, however it trickles in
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

  // Closes the listener and every connection at once, and waits for the I/O thread and the dials
  // in progress (which see `cancel_fd`). Idempotent.
  void Stop();

  int port() const { return port_; }
  const std::string& host() const;
  std::string address() const { return base::JoinHostPort(host(), port_); }

  // Bytes carried from clients to upstreams and back, including the forwarded request heads of
  // absolute-form requests; counted as they are passed on, so a peer that has them sees them counted.
  int64_t uploaded() const;
  int64_t downloaded() const;
  // Requests that reached an upstream.
  int64_t carried() const;

  struct Impl;  // private to proxy.cpp

 private:
  Proxy(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  const int port_;
};

}  // namespace vantrel::devnet
