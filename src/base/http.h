// The program's one HTTP client (libcurl underneath; nothing else includes curl).
//
// A Client is built once with its Options and then used by any number of threads at once. Each
// request runs until it is answered, fails, hits the client's time limit or its context ends;
// cancellation through the context is prompt, also in the middle of a body.
//
// Failures come back as errors in the usual wording of network errors, `<Method> "<url>": <detail>`:
//   Get "http://127.0.0.1:9/x": dial tcp 127.0.0.1:9: connect: connection refused
// Network failures carry a NetworkError payload (err.As<NetworkError>()); a request ended by its
// context wraps the context's error (err.Is(kCanceled), err.Is(kDeadlineExceeded)).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vantrel::base::http {

// Chooses the proxy for one request: a proxy URL ("http://user:pass@host:port", credentials sent
// as basic authentication) or "" for a direct connection. Called on the requesting thread, so
// possibly on several threads at once.
using ProxyFunc = std::function<std::string(const std::string& url)>;

// Settings of one client, shared by all its requests.
struct Options {
  Duration timeout{};          // whole request, connect to last byte; zero: none
  Duration connect_timeout{};  // zero: libcurl's default
  Duration tcp_keepalive{};    // idle time and probe interval of TCP keep-alive; zero: off
  // Asked once per request with its URL; "" goes direct even when proxy environment variables
  // are set. Absent: libcurl's own choice from the proxy environment variables.
  ProxyFunc proxy;
  int max_redirects = 10;  // 0: never follow; a 3xx answer is returned as it is
  bool keep_alive = true;  // false: every request on a fresh connection, closed afterwards
  int64_t max_body = -1;   // cap of the answer body in bytes, streamed or not; -1: none
  // Host-name pins in libcurl's CURLOPT_RESOLVE form, asked for before every request:
  // "host:port:addr[,addr]" makes the name resolve to those addresses, "-host:port" drops an earlier
  // pin. Pins live in the client's shared name cache, so they hold for later requests until dropped.
  std::function<std::vector<std::string>()> resolve;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; nothing is added but what HTTP needs (Host, Content-Length, proxy
  // authentication). No User-Agent or Accept unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as it is
  // "host:port:addr:port" overrides of where to connect; TLS and Host still name the URL's host.
  std::vector<std::string> connect_to;
  // Streaming sink: the body goes here chunk by chunk instead of into Response::body. An error
  // aborts the transfer and comes back wrapped.
  std::function<Error(std::string_view chunk)> on_data;
  // Called after every received chunk of the body; total is -1 when the length is unknown.
  std::function<void(int64_t received, int64_t total)> on_progress;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in arrival order
  std::string body;         // empty when the request streamed through on_data
  bool truncated = false;   // more than max_body bytes were offered; body holds the first max_body
  std::string remote_address;  // "ip:port" actually reached (the proxy when one was used), IPv6 in brackets
  int redirects = 0;           // redirects followed on the way to this answer
  // A proxy was in force: the proxy function chose one, or, without a function, a proxy variable of
  // the environment covers the URL's scheme (NO_PROXY is not weighed, so this may also say true for
  // a host it exempts).
  bool via_proxy = false;

  // remote_address is an address of the URL's own host: no proxy in force and no redirect followed.
  bool direct() const { return !via_proxy && redirects == 0; }
  // The first value of the header `name` (compared without regard to case), or "".
  std::string header(std::string_view name) const;
};

// Payload of every network failure (connection, name resolution, TLS, time limit, proxy refusal).
struct NetworkError {
  enum class Kind { kTimeout, kRefused, kResolve, kTLS, kReset, kUnreachable, kProxy, kEOF, kOther };
  Kind kind = Kind::kOther;
  int curl_code = 0;
  // No connection (to the server or the proxy) was made: the name did not resolve or the dial
  // failed. Only then can trying another address of the same host help.
  bool dial = false;
};

// Copies of a Client share its settings, connections and caches.
class Client {
 public:
  explicit Client(Options options = {});

  Result<Response> Do(const Context& ctx, const Request& request) const;

  struct State;  // private to http.cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::base::http
