// The control server: the only way the screen talks to the application core. A small HTTP/1.1
// server on a loopback port chosen at start that serves the page and its files under a per-run
// path secret, publishes the core's State as an event stream, and turns each command of the screen
// into one operation of the core. Every /api/ request must carry the per-run token, which reaches
// the window inside the page and never in an address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tasks.h"
#include "ui/listen.h"
#include "ui/state_text.h"

namespace vantrel::net {
class HttpServer;
struct Request;
struct Response;
}  // namespace vantrel::net

namespace vantrel::ui {

class Core;
struct Exchange;

// Defaults of the periods and time limits (ServerOptions).
inline constexpr base::Duration kEventPeriod = std::chrono::seconds(1);
inline constexpr base::Duration kReadHeaderTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kStalledWriteTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(90);
inline constexpr base::Duration kZapretStartTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kZapretUpdateTimeout = std::chrono::seconds(900);
// I/O threads of the server; handlers that call the core run in tasks of their own. One measured
// faster than two on a two-core machine (no hand-over between threads for the quick routes).
inline constexpr int kIOThreads = 1;
// Request bodies are read up to this size; one byte more fails.
inline constexpr size_t kBodyLimit = size_t{1} << 20;

struct ServerOptions {
  base::Duration eventPeriod = kEventPeriod;  // one frame of the event stream per period
  // The whole request head, from the connection's start (or the end of the previous answer).
  base::Duration readHeaderTimeout = kReadHeaderTimeout;
  // A connection whose reader stops taking data (a hung window) is dropped after this long.
  base::Duration stalledWriteTimeout = kStalledWriteTimeout;
  base::Duration connectTimeout = kConnectTimeout;
  base::Duration zapretStartTimeout = kZapretStartTimeout;
  base::Duration zapretUpdateTimeout = kZapretUpdateTimeout;
  int ioThreads = kIOThreads;
  // The port chooser; empty: ListenLoopback.
  ListenFunc listen{};
};

class Server;

// Makes the secrets and the listener and starts serving in a task of its own. The core must
// outlive the server; the server owns nothing of it.
base::Result<std::unique_ptr<Server>> NewServer(Core& core, ServerOptions options = {});

class Server {
 public:
  // Close.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>/<path secret>/": the page's address.
  const std::string& URL() const { return url_; }
  // A context that ends at the first quit request (the screen's quit, a finished wipe, an
  // elevation request or RequestQuit) and never otherwise.
  base::Context QuitRequested() const;
  // Asks the program to quit; only the first request counts. Used by the tray.
  void RequestQuit() { requestQuit(); }
  // The screen asked for a restart with administrator rights.
  bool ElevateRequested() const { return elevate_.load(); }
  // Stops at once: the listener and every connection are closed, every event stream and request
  // context ends, the tasks of the routes are cancelled; returns when every task the server
  // started has ended.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(Core& core, ServerOptions options);
  friend class ServerTestPeer;

  // kQuick: answers at once without waiting on the core, so it runs on an I/O thread; kMayWait:
  // calls an operation of the core that may wait, so it runs in a task of its own.
  enum class Speed { kQuick, kMayWait };
  struct Route {
    std::function<void(Exchange&)> handle;
    Speed speed = Speed::kMayWait;
  };

  Server(Core& core, ServerOptions options, std::string token, std::string pathSecret, Listener listener);
  // A new context under Background, its cancel function stored in `cancel`.
  static base::Context cancelScope(base::CancelFunc& cancel);
  base::Error start();
  void requestQuit();
  // Whether the request's handler may wait on the core (and so must not run on an I/O thread).
  bool mayBlock(const net::Request& req) const;
  void handle(const net::Request& req, net::Response& res);
  void servePage(const net::Request& req, net::Response& res);
  // routes.cpp: the /api/ routes.
  void buildRoutes();
  void addRoute(std::string path, Speed speed, std::function<void(Exchange&)> handle);
  // Runs `operation` in a task of its own with a context that ends after `limit` (none when zero)
  // or when the server closes.
  void startTask(base::Duration limit, std::function<void(const base::Context&)> operation);

  Core& core_;
  const ServerOptions options_;
  const std::string token_;
  const std::string pathSecret_;
  const std::string prefix_;  // "/" + pathSecret + "/"
  Listener listener_;
  const std::string url_;

  std::map<std::string, Route, std::less<>> routes_;
  // The State's text for the state answers and every event stream.
  StateText stateText_{core_};

  mutable std::mutex quitMu_;
  base::CancelFunc quitCancel_;                     // quitMu_; idempotent: the first call alone counts
  base::Context quit_ = cancelScope(quitCancel_);  // quitMu_
  std::atomic<bool> elevate_{false};

  // Ends at Close: event streams, request contexts and the routes' tasks see it.
  base::CancelFunc cancel_;
  const base::Context ctx_ = cancelScope(cancel_);
  std::unique_ptr<net::HttpServer> http_;
  std::mutex closeMu_;
  bool closed_ = false;  // closeMu_
  // The routes' own tasks.
  base::TaskGroup tasks_{ctx_};
};

}  // namespace vantrel::ui
