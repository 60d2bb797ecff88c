// The control address of the rig: what a browser test does to the world around the App (release
// pacing, a newer release) and what it reads of it (engine processes, the records on disk). The
// routes are listed in tests/browser/README.md ("The real App").
#pragma once

#include <memory>

#include "base/result.h"
#include "control_server/app_screen_server/rig.h"

namespace vantrel::net {
class HttpServer;
struct Request;
struct Response;
}  // namespace vantrel::net

namespace vantrel::ui {

class ControlPort {
 public:
  explicit ControlPort(AppRig& rig);
  ~ControlPort();
  ControlPort(const ControlPort&) = delete;
  ControlPort& operator=(const ControlPort&) = delete;

  // Listens on a loopback port the system picks and serves until Stop.
  base::Result<int> Start();
  void Stop();

 private:
  void handle(const net::Request& req, net::Response& res);

  AppRig& rig_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace vantrel::ui
