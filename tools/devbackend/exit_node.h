// The exit node the engine stand-in's proxy outbounds reach: a devnet::Proxy that can be stopped
// and started again on the same port, with counters that survive the restarts. Also the loopback
// port of the first transport level, which refuses every connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "devnet/net.h"
#include "devnet/proxy.h"

namespace vantrel::devbackend {

struct ExitNodeStatus {
  bool up = false;
  std::string address;
  int64_t carried = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
};

class ExitNode {
 public:
  // `users`: outbound type to its secret (the stand-in authenticates its hop with them).
  static base::Result<std::unique_ptr<ExitNode>> Start(int port, std::map<std::string, std::string> users);
  ~ExitNode();
  ExitNode(const ExitNode&) = delete;
  ExitNode& operator=(const ExitNode&) = delete;

  // Stops the proxy (connections and all) or starts it again on its port.
  base::Error SetUp(bool up);
  ExitNodeStatus Status() const;
  std::string address() const;

 private:
  ExitNode(std::unique_ptr<devnet::Proxy> proxy, std::map<std::string, std::string> users);

  const std::map<std::string, std::string> users_;
  const int port_;
  mutable std::mutex mu_;
  std::unique_ptr<devnet::Proxy> proxy_;  // null while down
  ExitNodeStatus stopped_totals_;         // counters of the proxies stopped so far
};

// A loopback port held bound but never listening, so every connection to it is refused and no
// other program can take it during the run.
struct RefusingPort {
  devnet::Fd socket;
  int port = 0;
};
base::Result<RefusingPort> ReserveRefusingPort();

}  // namespace vantrel::devbackend
