// Our one HTTP/1.1 server: the control server, the development tools and the tests' loopback
// servers all run on it. Event-driven: a few I/O threads serve every connection, an idle connection
// or an open stream holds no thread, and handlers that may block run in tasks of their own.
//
// What every connection gets: the whole request head must arrive within `headerTimeout` of the
// connection's start (or, on a kept-alive connection, of the end of the previous answer); heads and
// bodies are read up to fixed limits and nothing more is buffered; small writes go out at once
// (TCP_NODELAY); Close drops every connection at once and ends every request's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/message.h"

namespace vantrel::net {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

inline constexpr base::Duration kHeaderTimeout = std::chrono::seconds(5);
inline constexpr size_t kHeaderLimit = 16 * 1024;
inline constexpr size_t kBodyLimit = size_t{1} << 20;

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IP literal; Listen only
  int port = 0;                    // 0: any free port; Listen only
  base::Duration headerTimeout = kHeaderTimeout;
  // A write that makes no progress for this long drops the connection (a peer that stopped
  // reading); zero: no limit.
  base::Duration writeTimeout{};
  size_t headerLimit = kHeaderLimit;  // bytes of the request line and header fields together
  size_t bodyLimit = kBodyLimit;      // a longer body is not read (Request::bodyErr)
  int ioThreads = 1;
  // Says whether a request's handler may block. Such a handler runs in a task of its own while
  // the connection watches for the peer leaving; the others run on an I/O thread and must return
  // at once. Absent: every handler may block.
  std::function<bool(const Request&)> mayBlock;
};

// Answers one request: fills `res`. Called once the request's head and body have been read.
using Handler = std::function<void(Request& req, Response& res)>;

class HttpServer {
 public:
  // Listens on options.host and options.port.
  static base::Result<std::unique_ptr<HttpServer>> Listen(Handler handler, ServerOptions options = {});
  // Serves on a socket that is already bound and listening; the server owns it from now on, also
  // when this fails.
  static base::Result<std::unique_ptr<HttpServer>> Adopt(SocketHandle listening, Handler handler,
                                                         ServerOptions options = {});
  // Close.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const;

  // Stops at once: the listener and every connection are closed, every request context and
  // stream ends; returns once the I/O threads and the handlers' tasks have ended. Idempotent.
  void Close();

  struct Impl;  // private to http_server.cpp

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::net
