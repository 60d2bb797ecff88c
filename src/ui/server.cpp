#include "ui/server.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "net/http_server.h"
#include "ui/answers.h"
#include "ui/core.h"
#include "ui/guard.h"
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
  if (base::Error err = server->start()) return err;
  return server;
}

Server::Server(Core& core, ServerOptions options, std::string token, std::string pathSecret, Listener listener)
    : core_(core),
      options_(std::move(options)),
      token_(std::move(token)),
      pathSecret_(std::move(pathSecret)),
      prefix_("/" + pathSecret_ + "/"),
      listener_(std::move(listener)),
      url_(pageURL(listener_, pathSecret_)) {}

base::Context Server::cancelScope(base::CancelFunc& cancel) {
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  cancel = std::move(cancelFunc);
  return ctx;
}

Server::~Server() { Close(); }

base::Error Server::start() {
  buildRoutes();
  net::ServerOptions http;
  http.headerTimeout = options_.readHeaderTimeout;
  http.writeTimeout = options_.stalledWriteTimeout;
  http.bodyLimit = kBodyLimit;
  http.ioThreads = options_.ioThreads > 0 ? options_.ioThreads : kIOThreads;
  http.mayBlock = [this](const net::Request& req) { return mayBlock(req); };
  // The server owns the listening socket from here on, whatever the outcome.
  SocketHandle socket = std::exchange(listener_.socket, kNoSocket);
  auto served = net::HttpServer::Adopt(
      socket, [this](net::Request& req, net::Response& res) { handle(req, res); }, std::move(http));
  if (!served.ok()) return served.error();
  http_ = std::move(served).value();
  return {};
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

bool Server::mayBlock(const net::Request& req) const {
  auto route = routes_.find(req.path);
  return route != routes_.end() && route->second.speed == Speed::kMayWait && authorized(req, token_);
}

void Server::handle(const net::Request& req, net::Response& res) {
  auto route = routes_.find(req.path);
  if (route == routes_.end()) {
    servePage(req, res);
    return;
  }
  if (!authorized(req, token_)) {
    writeText(res, 403, "forbidden");
    return;
  }
  // The request's context ends when the window drops the connection, the handler has answered or
  // the server closes.
  Exchange ex{req, res, req.ctx};
  route->second.handle(ex);
}

void Server::servePage(const net::Request& req, net::Response& res) {
  // The first segment is compared with the path secret in constant time, like the token.
  std::string_view path = req.path;
  size_t segmentEnd = path.find('/', 1);
  std::string_view segment = path.substr(1, segmentEnd == std::string_view::npos ? std::string_view::npos : segmentEnd - 1);
  if (!path.starts_with('/') || !constantTimeEqual(segment, pathSecret_)) {
    writeText(res, 404, "404 page not found");
    return;
  }
  if (segmentEnd == std::string_view::npos) {
    // The page's address without its last "/": the relative addresses in the page need it.
    std::string location = prefix_;
    if (size_t query = req.target.find('?'); query != std::string::npos) location += req.target.substr(query);
    res.status = 301;
    res.Set("Location", location);
    return;
  }
  std::string_view file = path.substr(segmentEnd + 1);
  if (file.empty() || file == "index.html") {
    serveDocument(res, token_);
  } else {
    serveStatic(res, file);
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
  cancel_();  // the routes' tasks end now
  if (http_) http_->Close();  // every connection, event stream and request context
  tasks_.Cancel();
  tasks_.Join();
  CloseListener(listener_);  // only when serving never began
  return {};
}

}  // namespace vantrel::ui
