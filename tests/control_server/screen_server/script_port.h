// The script address of the browser tests: the test drives the fake core and reads the server's
// flags through it (tests/browser/README.md, "Script protocol").
#pragma once

#include <memory>

#include "base/result.h"
#include "control_server/fake_core.h"
#include "ui/server.h"

namespace vantrel::net {
class HttpServer;
struct Request;
struct Response;
}  // namespace vantrel::net

namespace vantrel::ui {

// What the tests may do to a server that a real run never does: forget a quit or an elevation
// request between two tests.
class ServerTestPeer {
 public:
  static void ResetFlags(Server& server);
};

class ScriptPort {
 public:
  ScriptPort(FakeCore& core, Server& server);
  ~ScriptPort();
  ScriptPort(const ScriptPort&) = delete;
  ScriptPort& operator=(const ScriptPort&) = delete;

  // Listens on a loopback port the system picks and serves until Stop.
  base::Result<int> Start();
  void Stop();

 private:
  void handle(const net::Request& req, net::Response& res);

  FakeCore& core_;
  Server& server_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace vantrel::ui
