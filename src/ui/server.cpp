#include "ui/server.h"

#include <algorithm>
#include <utility>

#include <httplib.h>

#include "base/crypto.h"
#include "ui/answers.h"
#include "ui/core.h"
#include "ui/guard.h"
#include "ui/http_host.h"
#include "ui/page.h"

namespace vantrel::ui {
namespace {

constexpr size_t kSecretBytes = 24;

std::string pageURL(const Listener& listener, std::string_view pathSecret) {
  std::string url = "http://" + listener.host + ":" + std::to_string(listener.port) + "/";
  url += pathSecret;
  url += '/';
  return url;
}

template <class Duration>
std::pair<time_t, time_t> secondsAndMicros(Duration duration) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return {static_cast<time_t>(micros / 1000000), static_cast<time_t>(micros % 1000000)};
}

}  // namespace

base::Result<std::unique_ptr<Server>> NewServer(Core& core, ServerOptions options) {
  // The system's random source ends the process rather than fail (base/crypto.h), so neither
  // secret can be missing here.
  std::string token = base::HexLower(base::RandomBytes(kSecretBytes));
  std::string pathSecret = base::HexLower(base::RandomBytes(kSecretBytes));
  base::Result<Listener> listener = listenOnSafePort(options.listen ? options.listen : ListenFunc(ListenLoopback));
  if (!listener.ok()) return listener.error();
  std::unique_ptr<Server> server(
      new Server(core, std::move(options), std::move(token), std::move(pathSecret), std::move(listener).value()));
  server->start();
  return server;
}

Server::Server(Core& core, ServerOptions options, std::string token, std::string pathSecret, Listener listener)
    : core_(core),
      options_(std::move(options)),
      token_(std::move(token)),
      pathSecret_(std::move(pathSecret)),
      prefix_("/" + pathSecret_ + "/"),
      listener_(std::move(listener)),
      url_(pageURL(listener_, pathSecret_)),
      http_(std::make_unique<HttpHost>()) {}

base::Context Server::cancelScope(base::CancelFunc& cancel) {
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  cancel = std::move(cancelFunc);
  return ctx;
}

Server::~Server() { Close(); }

void Server::start() {
  buildRoutes();

  HttpHost& http = *http_;
  size_t workers = options_.workers > 0 ? options_.workers : kWorkers;
  http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  auto [readSeconds, readMicros] = secondsAndMicros(options_.readHeaderTimeout);
  http.set_read_timeout(readSeconds, readMicros);
  auto [writeSeconds, writeMicros] = secondsAndMicros(options_.stalledWriteTimeout);
  http.set_write_timeout(writeSeconds, writeMicros);
  http.set_keep_alive_timeout(static_cast<time_t>(std::max<std::chrono::seconds::rep>(options_.keepAliveTimeout.count(), 1)));

  // One dispatcher for every path and method: the router below matches paths exactly.
  const std::string any = ".*";
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(req, res, &reader);
  };
  http.Get(any, plain);
  http.Options(any, plain);
  http.Post(any, withBody);
  http.Put(any, withBody);
  http.Patch(any, withBody);
  http.Delete(any, withBody);

  http.Adopt(listener_.socket);
  tasks_.Go([this](const base::Context&) { http_->listen_after_bind(); });  // its result only says how it ended
}

base::Context Server::QuitRequested() const {
  std::lock_guard lock(quitMu_);
  return quit_;
}

void Server::requestQuit() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(quitMu_);
    cancel = quitCancel_;
  }
  cancel();
}

void Server::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  // The body is read before anything else, whatever the route, so that the connection stays in
  // step for the next request; a body over the limit leaves bytes unread, so that connection ends.
  Body body;
  if (reader != nullptr) {
    body = readBody(*reader);
    if (body.err) res.set_header("Connection", "close");
  }

  auto route = routes_.find(req.path);
  if (route == routes_.end()) {
    servePage(req, res);
    return;
  }
  if (!authorized(req, token_)) {
    writeText(res, 403, "forbidden");
    return;
  }
  // The request's context: it ends with the handler, or earlier when the server closes.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  Exchange ex{req, res, body, ctx};
  route->second(ex);
  cancel();
}

void Server::servePage(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path == prefix_ || path == prefix_ + "index.html") {
    serveDocument(res, token_);
  } else if (path.starts_with(prefix_)) {
    serveStatic(res, std::string_view(path).substr(prefix_.size()));
  } else if (path + "/" == prefix_) {
    // The page's address without its last "/": the relative addresses in the page need it.
    std::string location = prefix_;
    if (size_t query = req.target.find('?'); query != std::string::npos) location += req.target.substr(query);
    res.status = 301;
    res.set_header("Location", location);
  } else {
    writeText(res, 404, "404 page not found");
  }
}

void Server::startTask(base::Duration limit, std::function<void(const base::Context&)> operation) {
  tasks_.Go([limit, operation = std::move(operation)](const base::Context& serverCtx) {
    if (limit <= base::Duration::zero()) {
      operation(serverCtx);
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(serverCtx, limit);
    operation(ctx);
    cancel();
  });
}

base::Error Server::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  cancel_();  // event streams, request contexts and the routes' tasks end now
  http_->StopAccepting(listener_);
  tasks_.Cancel();
  tasks_.Join();  // the serving task returns once its last connection has ended
  CloseListener(listener_);
  return {};
}

}  // namespace vantrel::ui
