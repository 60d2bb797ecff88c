/*
 * Serves the HTTP protocol with which a browser test steers the fake core and looks at what the
 * page made it do. Each request goes through ScriptPort::handle, which matches method and path,
 * decodes any body and only then touches the core; a body that does not decode is answered with
 * 400 and changes nothing. The real server is used just for its quit and elevate flags. Core and
 * server are held by reference, so both must outlive the port.
 */
#include "control_server/screen_server/script_port.h"

#include <string_view>

#include "base/json.h"
#include "control_server/screen_server/script_json.h"
#include "net/http_server.h"

namespace vantrel::ui {
namespace {

using base::json::Value;

void answerOK(net::Response& res) { res.SetBody("{\"ok\":true}\n", "application/json; charset=utf-8"); }

void answerJSON(net::Response& res, const Value& value) {
  res.SetBody(base::json::Marshal(value) + "\n", "application/json; charset=utf-8");
}

void answerRefusal(net::Response& res, const base::Error& err) {
  res.status = 400;
  res.SetBody(err.text() + "\n", "text/plain; charset=utf-8");
}

// "/op/<letters>": the operation's name, or "" for any other path.
std::string_view operationOf(std::string_view path) {
  // "/op/Connect" gives "Connect", while "/op/", "/op/a/b" and "/op/x1" give "". The result is a
  // view into `path`, so callers copy it before keeping it. Whether the core has such an operation
  // is not checked.
  constexpr std::string_view kPrefix = "/op/";
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) return {};
  std::string_view name = path.substr(kPrefix.size());
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
  }
  return name;
}

}  // namespace

// A requested quit is a cancelled context, so it is undone by putting a new one in its place,
// under the mutex that guards it. The elevate flag is atomic and needs no lock.
void ServerTestPeer::ResetFlags(Server& server) {
  {
    std::lock_guard lock(server.quitMu_);
    server.quit_ = Server::cancelScope(server.quitCancel_);
  }
  server.elevate_.store(false);
}

ScriptPort::ScriptPort(FakeCore& core, Server& server) : core_(core), server_(server) {}

ScriptPort::~ScriptPort() { Stop(); }

void ScriptPort::handle(const net::Request& req, net::Response& res) {
  const std::string& path = req.path;
  if (req.method == "POST" && path == "/state") {
    base::Result<Value> value = base::json::Parse(req.body);
    app::State state;
    base::Error err = value.ok() ? readState(*value, state) : value.error();
    if (err) return answerRefusal(res, err);
    core_.SetState(std::move(state));
    return answerOK(res);
  }
  if (std::string_view op = operationOf(path); req.method == "POST" && !op.empty()) {
    // An empty body means "back to the default"; it is tested first because it would not parse as
    // JSON.
    if (req.body.empty()) {
      core_.ForgetBehaviour(std::string(op));
      return answerOK(res);
    }
    base::Result<Value> value = base::json::Parse(req.body);
    if (!value.ok()) return answerRefusal(res, value.error());
    base::Result<FakeCore::Behaviour> behaviour = readBehaviour(std::string(op), *value);
    if (!behaviour.ok()) return answerRefusal(res, behaviour.error());
    core_.SetBehaviour(std::string(op), std::move(behaviour).value());
    return answerOK(res);
  }
  if (req.method == "GET" && path == "/calls") return answerJSON(res, callsJSON(core_.Records()));
  if (req.method == "GET" && path == "/flags") {
    return answerJSON(res, Value{{"quit_requested", server_.QuitRequested().Done()},
                                 {"elevate_requested", server_.ElevateRequested()}});
  }
  if (req.method == "POST" && path == "/streams/close") {
    core_.DropSubscriptions();
    return answerOK(res);
  }
  // Core and server are reset together, so that neither recorded calls nor a quit requested by one
  // test reach the next.
  if (req.method == "POST" && path == "/reset") {
    core_.Reset();
    ServerTestPeer::ResetFlags(server_);
    return answerOK(res);
  }
  // A known path with the wrong method ends here too, for example GET /state.
  res.status = 404;
  res.SetBody("not found\n", "text/plain; charset=utf-8");
}

// The handler captures `this`, so the object must stay in place until Stop. If listening fails,
// http_ stays unset and Stop has nothing to close.
base::Result<int> ScriptPort::Start() {
  auto http = net::HttpServer::Listen([this](net::Request& req, net::Response& res) { handle(req, res); });
  if (!http.ok()) return base::Error::Errorf("ui: не удалось открыть порт сценария: %w", {http.error()});
  http_ = std::move(http).value();
  return http_->port();
}

// Does nothing before Start. http_ is kept after closing, so an explicit Stop followed by the
// destructor calls Close twice.
void ScriptPort::Stop() {
  if (http_) http_->Close();
}

}  // namespace vantrel::ui
