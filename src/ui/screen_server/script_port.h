// The script address of the browser tests: the test drives the scripted core and reads the
// server's flags through it (tests/browser/README.md, "Script protocol").
#pragma once

#include <memory>
#include <thread>

#include "base/result.h"
#include "ui/screen_server/scripted_core.h"
#include "ui/server.h"

namespace httplib {
class Server;
}

namespace vantrel::ui {

// What the tests may do to a server that a real run never does: forget a quit or an elevation
// request between two tests.
class ServerTestPeer {
 public:
  static void ResetFlags(Server& server);
};

class ScriptPort {
 public:
  ScriptPort(ScriptedCore& core, Server& server);
  ~ScriptPort();
  ScriptPort(const ScriptPort&) = delete;
  ScriptPort& operator=(const ScriptPort&) = delete;

  // Listens on a loopback port the system picks and serves in a thread of its own.
  base::Result<int> Start();
  void Stop();

 private:
  ScriptedCore& core_;
  Server& server_;
  std::unique_ptr<httplib::Server> http_;
  std::thread serving_;
};

}  // namespace vantrel::ui
