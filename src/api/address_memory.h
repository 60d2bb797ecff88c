// The address memory: network addresses that connections of this run reached, per dialled
// "host:port", and the dialling that falls back to them when a host's first dial fails (its name
// no longer resolves, or its current address refuses). Held in memory only; a new run starts empty.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"

namespace vantrel::api {

class AddressMemory {
 public:
  static constexpr size_t kMaxPerKey = 4;

  // Notes that a connection dialled as `key` ("host:port") reached `remote` ("ip:port", IPv6 in
  // brackets). Ignored unless `remote` is an IP address with a port and the key is a "host:port"
  // other than that same address. A known entry keeps its place; a new one goes first and the list
  // keeps its kMaxPerKey newest entries.
  void remember(const std::string& key, const std::string& remote);
  // The addresses known for `key`, newest first.
  std::vector<std::string> recall(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> known_;  // guarded by mu_
};

// Sends requests through one HTTP client and remembers where they connected straight to the URL's
// host (not through a proxy, not after a redirect). When a request's first dial fails, it is sent
// again to each remembered address of its "host:port" in turn (through the HTTP client's
// connect-to override, so TLS and the Host header still name the host) until a connection is made;
// when none is, the first failure stands.
class Dialer {
 public:
  explicit Dialer(base::http::Options options);

  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request request);

  AddressMemory& memory() { return memory_; }

 private:
  base::http::Client http_;
  base::Duration timeout_;  // bounds the fallback attempts together, as it bounds one request
  AddressMemory memory_;
};

}  // namespace vantrel::api
