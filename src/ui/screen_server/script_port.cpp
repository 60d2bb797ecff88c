/*
 * Serves HTTP routes through which a browser test steers a ScriptedCore and reads back what
 * happened. Start registers the routes, binds a loopback port and hands serving to a thread; Stop,
 * which the destructor also calls, ends that thread. The handlers keep no state of their own and
 * rely on the locking inside the core and the server.
 */
#include "ui/screen_server/script_port.h"

#include <httplib.h>

#include "base/json.h"

namespace vantrel::ui {
namespace {

using base::json::Value;

void answerOK(httplib::Response& res) { res.set_content("{\"ok\":true}\n", "application/json; charset=utf-8"); }

void answerRefusal(httplib::Response& res, const base::Error& err) {
  res.status = 400;
  res.set_content(err.text() + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// A context that has ended stays ended, so quit_ is replaced rather than cleared. cancelScope
// stores the matching cancel function under the same lock, so a later requestQuit ends the new
// context.
void ServerTestPeer::ResetFlags(Server& server) {
  {
    std::lock_guard lock(server.quitMu_);
    server.quit_ = Server::cancelScope(server.quitCancel_);
  }
  server.elevate_.store(false);
}

ScriptPort::ScriptPort(ScriptedCore& core, Server& server)
    : core_(core), server_(server), http_(std::make_unique<httplib::Server>()) {}

ScriptPort::~ScriptPort() { Stop(); }

base::Result<int> ScriptPort::Start() {
  httplib::Server& http = *http_;

  http.Post("/state", [this](const httplib::Request& req, httplib::Response& res) {
    base::Result<Value> value = base::json::Parse(req.body);
    app::State state;
    base::Error err = value.ok() ? readState(*value, state) : value.error();
    if (err) return answerRefusal(res, err);
    core_.SetState(std::move(state));
    answerOK(res);
  });

  http.Post(R"(/op/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string op = req.matches[1];
    // An empty body is tested before parsing because it is a command, not bad JSON: nullopt makes
    // the core drop the operation's behaviour.
    if (req.body.empty()) {
      core_.SetBehaviour(op, std::nullopt);
      return answerOK(res);
    }
    base::Result<Value> value = base::json::Parse(req.body);
    if (!value.ok()) return answerRefusal(res, value.error());
    base::Result<ScriptedCore::Behaviour> behaviour = ScriptedCore::ReadBehaviour(op, *value);
    if (!behaviour.ok()) return answerRefusal(res, behaviour.error());
    core_.SetBehaviour(op, std::move(behaviour).value());
    answerOK(res);
  });

  http.Get("/calls", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::json::Marshal(core_.Calls()) + "\n", "application/json; charset=utf-8");
  });

  http.Get("/flags", [this](const httplib::Request&, httplib::Response& res) {
    Value flags = {{"quit_requested", server_.QuitRequested().Done()},
                   {"elevate_requested", server_.ElevateRequested()}};
    res.set_content(base::json::Marshal(flags) + "\n", "application/json; charset=utf-8");
  });

  http.Post("/streams/close", [this](const httplib::Request&, httplib::Response& res) {
    core_.DropSubscriptions();
    answerOK(res);
  });

  http.Post("/reset", [this](const httplib::Request&, httplib::Response& res) {
    core_.Reset();
    ServerTestPeer::ResetFlags(server_);
    answerOK(res);
  });

  int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Error::New("ui: не удалось открыть порт сценария");
  // The port is already bound, so its number is known; the loop below holds Start back until the
  // server is running.
  serving_ = std::thread([&http] { http.listen_after_bind(); });
  while (!http.is_running() && serving_.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void ScriptPort::Stop() {
  // Not joinable means no thread was started or an earlier Stop joined it, so repeating the call
  // does nothing.
  if (!serving_.joinable()) return;
  http_->stop();
  serving_.join();
}

}  // namespace vantrel::ui
