// The server over Boost.Asio and Boost.Beast. This is the one source file that includes them.
#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/host_port.h"
#include "base/tasks.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Bytes a closing connection still reads and throws away beyond the body limit, and for how long, so
// that an answer sent before the peer finished its request reaches it instead of being wiped out by a
// reset. A body just over the limit is read out whole: its refusal goes out right after the head.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

base::Error socketError(std::string_view what, const error_code& ec) {
  return base::Error::New(std::string(what) + ": " + ec.message());
}

}  // namespace

// Lets the handles that user code keeps (streams) reach the I/O threads only while the server is
// open: Close shuts the gate before it destroys the I/O context.
struct Gate {
  std::mutex mu;
  bool open = true;
};

struct HttpServer::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), gate(std::make_shared<Gate>()) {
    // One I/O thread: asio may then keep its ready operations on that thread without handing them
    // over; posting from the handlers' tasks stays safe.
    io.emplace(ioThreads() == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
    acceptor.emplace(*io);
    acceptPause.emplace(*io);
  }

  void Accept();
  void Close();
  int ioThreads() const { return std::max(options.ioThreads, 1); }

  const Handler handler;
  const ServerOptions options;
  base::CancelFunc cancel;
  base::Context ctx = [this] {
    auto [c, f] = base::WithCancel(base::Context::Background());
    cancel = std::move(f);
    return c;
  }();
  // Both live until Close: destroying the context destroys every connection with its socket.
  std::optional<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  std::shared_ptr<Gate> gate;
  base::TaskGroup tasks{ctx};  // the handlers that may block
  std::vector<std::thread> threads;
  int port = 0;
  std::mutex closeMu;
  bool closed = false;  // closeMu
};

namespace {

class Connection;

class StreamHandle final : public Stream {
 public:
  StreamHandle(std::weak_ptr<Connection> connection, std::shared_ptr<Gate> gate, base::Context ctx)
      : connection_(std::move(connection)), gate_(std::move(gate)), ctx_(std::move(ctx)) {}

  bool Send(std::string chunk) override { return queue(std::move(chunk), false); }
  bool SendLatest(std::string chunk) override { return queue(std::move(chunk), true); }
  void After(base::Duration delay, std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  void End() override;
  const base::Context& Context() const override { return ctx_; }

 private:
  bool queue(std::string chunk, bool replacePending);
  // Runs `fn` with the connection on this thread while the server is open and the stream lives.
  bool withConnection(const std::function<void(const std::shared_ptr<Connection>&)>& fn) const;

  std::weak_ptr<Connection> connection_;
  std::shared_ptr<Gate> gate_;
  base::Context ctx_;
};

// One accepted connection. Everything below runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket)
      : server_(server),
        remote_(RemoteOf(socket)),
        stream_(std::move(socket)),
        buffer_(server.options.headerLimit + 1024) {}

  void Start() { readHeader(); }

  // Stream operations, posted here by StreamHandle.
  void QueueChunk(std::string chunk, bool replacePending) {
    if (streamEnded_ || endRequested_) return;
    if (replacePending) {
      size_t inFlight = frontInFlight_ ? 1 : 0;
      while (chunks_.size() > inFlight) chunks_.pop_back();
    }
    chunks_.push_back(std::move(chunk));
    if (!writing_) writeNextChunk();
  }
  void StartTimer(base::Duration delay, std::function<void()> fn) {
    if (streamEnded_) return;
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), delay);
    timers_.push_back(timer);
    timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](const error_code& ec) {
      self->timers_.remove(timer);
      if (!ec && !self->streamEnded_) fn();
    });
  }
  void RunIfStreaming(const std::function<void()>& fn) {
    if (!streamEnded_) fn();
  }
  void RequestEnd() {
    if (streamEnded_ || endRequested_) return;
    endRequested_ = true;
    if (!writing_) writeNextChunk();
  }
  auto executor() { return stream_.get_executor(); }

 private:
  // ---- Reading a request

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.headerLimit));
    parser_->body_limit(server_.options.bodyLimit);
    stream_.expires_after(server_.options.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (ec == bhttp::error::body_limit) {
      // The announced length is over the limit: the head is known, the body is never read.
      dispatch(base::Error::New("net: тело запроса слишком большое"));
      return;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      refuse(bhttp::status::request_header_fields_too_large);
      return;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      closeNow();
      return;
    }
    if (ec) {
      // A malformed head is answered; a time-out, a reset or the server's close just ends it.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        refuse(bhttp::status::bad_request);
      } else {
        closeNow();
      }
      return;
    }
    if (parser_->is_done()) {
      dispatch({});
      return;
    }
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      stream_.expires_after(writeLimit());
      bhttp::async_write(stream_, *interim, [self = shared_from_this(), interim](const error_code& wec, size_t) {
        if (wec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_never();
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->dispatch(base::Error::New("net: тело запроса слишком большое"));
      if (ec) return self->closeNow();
      self->dispatch({});
    });
  }

  // ---- Handing the request to its handler

  void dispatch(base::Error bodyErr) {
    auto& message = parser_->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    std::string_view target = request->target;
    size_t question = target.find('?');
    std::optional<std::string> path = PercentDecode(target.substr(0, question));
    if (!path) return refuse(bhttp::status::bad_request);
    request->path = std::move(*path);
    if (question != std::string_view::npos) request->query = std::string(target.substr(question + 1));
    request->remote = remote_;
    for (const auto& field : message) {
      request->headers.push_back(Field{std::string(field.name_string()), std::string(field.value())});
    }
    version_ = message.version();
    headRequest_ = message.method() == bhttp::verb::head;
    keepAlive_ = message.keep_alive() && !bodyErr;
    if (!bodyErr) request->body = std::move(message.body());
    request->bodyErr = std::move(bodyErr);
    parser_.reset();

    if (server_.options.mayBlock && !server_.options.mayBlock(*request)) {
      // Answered before anything else can happen on the connection: a context of its own would
      // only cost.
      request->ctx = server_.ctx;
      Response response;
      callHandler(*request, response);
      answer(std::move(response));
      return;
    }
    auto [ctx, cancel] = base::WithCancel(server_.ctx);
    request->ctx = ctx;
    cancelRequest_ = std::move(cancel);
    watchPeer();
    bool started = server_.tasks.Go([self = shared_from_this(), request](const base::Context&) {
      Response response;
      self->callHandler(*request, response);
      asio::post(self->executor(), [self, response = std::move(response)]() mutable {
        self->answer(std::move(response));
      });
    });
    if (!started) closeNow();  // the server is closing
  }

  void callHandler(Request& request, Response& response) {
    try {
      server_.handler(request, response);
    } catch (const std::exception&) {
      response = Response{};
      response.status = 500;
      response.close = true;
      response.SetBody("internal server error\n", "text/plain; charset=utf-8");
    }
  }

  // Watches for the peer leaving while its request is handled or its stream is open. Bytes that
  // arrive meanwhile (a pipelined request) are kept for the next read, up to the buffer's limit.
  void watchPeer() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), generation = watchGeneration_](const error_code& ec) {
                                  self->onPeerActivity(ec, generation);
                                });
  }

  void onPeerActivity(const error_code& ec, unsigned generation) {
    if (generation != watchGeneration_ || !watching_ || closed_ || ec == asio::error::operation_aborted) return;
    error_code readEc = ec;
    size_t available = readEc ? 0 : stream_.socket().available(readEc);
    if (readEc || available == 0) {
      watching_ = false;
      peerGone();
      return;
    }
    if (buffer_.size() + available > buffer_.max_size()) {
      watching_ = false;  // nothing more is taken in before this answer is out
      return;
    }
    size_t read = stream_.socket().read_some(buffer_.prepare(available), readEc);
    if (readEc) {
      watching_ = false;
      peerGone();
      return;
    }
    buffer_.commit(read);
    watchPeer();
  }

  void stopWatching() {
    if (!watching_) return;
    watching_ = false;
    ++watchGeneration_;
    error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void peerGone() {
    peerGone_ = true;
    if (cancelRequest_) cancelRequest_();
    if (streaming_) endStream();
  }

  // ---- Answering

  void answer(Response response) {
    if (cancelRequest_) cancelRequest_();  // the handler is done with its request
    stopWatching();
    if (closed_) {
      if (response.after) response.after();
      return;
    }
    // A peer that only shut down its sending side still gets its answer; nothing more is read.
    if (peerGone_) keepAlive_ = false;
    if (response.stream) return startStream(std::move(response));

    auto message = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status), version_);
    for (const Field& header : response.headers) message->insert(header.name, header.value);
    message->body() = std::move(response.body);
    bool keepAlive = keepAlive_ && !response.close && !beast::iequals(response.Header("Connection"), "close");
    message->keep_alive(keepAlive);
    message->prepare_payload();
    if (headRequest_) message->body().clear();  // the length stays announced, the body is not sent
    stream_.expires_after(writeLimit());
    bhttp::async_write(stream_, *message,
                       [self = shared_from_this(), message, keepAlive, after = std::move(response.after)](
                           const error_code& ec, size_t) {
                         if (after) after();
                         if (ec) return self->closeNow();
                         if (!keepAlive) return self->linger();
                         self->readHeader();
                       });
  }

  void refuse(bhttp::status status) {
    keepAlive_ = false;
    Response response;
    response.status = static_cast<int>(status);
    response.close = true;
    response.SetBody(std::string(bhttp::obsolete_reason(status)) + "\n", "text/plain; charset=utf-8");
    answer(std::move(response));
  }

  // ---- Streams

  void startStream(Response response) {
    streamHead_.emplace(static_cast<bhttp::status>(response.status), version_);
    for (const Field& header : response.headers) streamHead_->insert(header.name, header.value);
    streamHead_->chunked(true);
    streamSerializer_.emplace(*streamHead_);
    streaming_ = true;
    auto [ctx, cancel] = base::WithCancel(server_.ctx);
    cancelStream_ = std::move(cancel);
    auto handle = std::make_shared<StreamHandle>(weak_from_this(), server_.gate, ctx);
    writing_ = true;
    stream_.expires_after(writeLimit());
    bhttp::async_write_header(stream_, *streamSerializer_,
                              [self = shared_from_this(), handle, start = std::move(response.stream)](
                                  const error_code& ec, size_t) {
                                self->writing_ = false;
                                if (ec) return self->endStream();
                                self->watchPeer();
                                try {
                                  start(handle);
                                } catch (const std::exception&) {
                                  return self->endStream();
                                }
                                if (!self->writing_) self->writeNextChunk();
                              });
  }

  void writeNextChunk() {
    if (streamEnded_ || writing_) return;
    if (chunks_.empty()) {
      if (!endRequested_) return;
      writing_ = true;
      stream_.expires_after(writeLimit());
      asio::async_write(stream_, bhttp::make_chunk_last(), [self = shared_from_this()](const error_code&, size_t) {
        self->writing_ = false;
        self->endStream();
      });
      return;
    }
    writing_ = true;
    frontInFlight_ = true;
    stream_.expires_after(writeLimit());
    asio::async_write(stream_, bhttp::make_chunk(asio::buffer(chunks_.front())),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        self->writing_ = false;
                        self->frontInFlight_ = false;
                        if (ec || self->streamEnded_) return self->endStream();
                        self->chunks_.pop_front();
                        self->writeNextChunk();
                      });
  }

  void endStream() {
    if (streamEnded_) return;
    streamEnded_ = true;
    if (cancelStream_) cancelStream_();
    for (auto& timer : timers_) timer->cancel();
    closeNow();  // a chunk being written stays queued until its write has returned
  }

  // ---- Closing

  base::Duration writeLimit() const {
    return server_.options.writeTimeout > base::Duration::zero() ? server_.options.writeTimeout
                                                                  : std::chrono::hours(24 * 365);
  }

  // Sends nothing more, reads and drops what the peer still sends for a moment, then closes.
  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerTime;
    lingerRead(std::make_shared<std::array<char, 16384>>());
  }

  // One scratch buffer serves every read of the linger, which may take a megabyte or more.
  void lingerRead(std::shared_ptr<std::array<char, 16384>> scratch) {
    if (lingered_ >= server_.options.bodyLimit + kLingerBytes) return closeNow();
    stream_.expires_at(lingerUntil_);
    auto buffer = asio::buffer(*scratch);
    stream_.async_read_some(buffer, [self = shared_from_this(), scratch = std::move(scratch)](const error_code& ec,
                                                                                              size_t n) mutable {
      if (ec) return self->closeNow();
      self->lingered_ += n;
      self->lingerRead(std::move(scratch));
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    if (cancelRequest_) cancelRequest_();
    if (cancelStream_) cancelStream_();
    streamEnded_ = streaming_ || streamEnded_;
    for (auto& timer : timers_) timer->cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // "host:port" of the peer, or "" when the system could not tell; asked once, not per request.
  static std::string RemoteOf(const tcp::socket& socket) {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? std::string() : base::JoinHostPort(peer.address().to_string(), peer.port());
  }

  HttpServer::Impl& server_;
  const std::string remote_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  unsigned version_ = 11;
  bool headRequest_ = false;
  bool keepAlive_ = false;
  base::CancelFunc cancelRequest_;
  bool watching_ = false;
  unsigned watchGeneration_ = 0;
  bool peerGone_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lingerUntil_;
  size_t lingered_ = 0;

  // A streamed answer.
  bool streaming_ = false;
  bool streamEnded_ = false;
  bool endRequested_ = false;
  bool writing_ = false;
  bool frontInFlight_ = false;  // the front chunk is being written and must stay where it is
  base::CancelFunc cancelStream_;
  std::optional<bhttp::response<bhttp::empty_body>> streamHead_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> streamSerializer_;
  std::deque<std::string> chunks_;
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
};

bool StreamHandle::withConnection(const std::function<void(const std::shared_ptr<Connection>&)>& fn) const {
  std::lock_guard lock(gate_->mu);
  if (!gate_->open || ctx_.Done()) return false;
  std::shared_ptr<Connection> connection = connection_.lock();
  if (!connection) return false;
  fn(connection);
  return true;
}

bool StreamHandle::queue(std::string chunk, bool replacePending) {
  return withConnection([&](const std::shared_ptr<Connection>& c) {
    asio::post(c->executor(), [c, chunk = std::move(chunk), replacePending]() mutable {
      c->QueueChunk(std::move(chunk), replacePending);
    });
  });
}

void StreamHandle::After(base::Duration delay, std::function<void()> fn) {
  withConnection([&](const std::shared_ptr<Connection>& c) {
    asio::post(c->executor(), [c, delay, fn = std::move(fn)]() mutable { c->StartTimer(delay, std::move(fn)); });
  });
}

void StreamHandle::Post(std::function<void()> fn) {
  withConnection([&](const std::shared_ptr<Connection>& c) {
    asio::post(c->executor(), [c, fn = std::move(fn)] { c->RunIfStreaming(fn); });
  });
}

void StreamHandle::End() {
  withConnection([](const std::shared_ptr<Connection>& c) { asio::post(c->executor(), [c] { c->RequestEnd(); }); });
}

}  // namespace

void HttpServer::Impl::Accept() {
  // A connection's handlers must never run at once: with one I/O thread they cannot, and a strand
  // per connection would only cost.
  const asio::any_io_executor connectionExecutor =
      ioThreads() == 1 ? asio::any_io_executor(io->get_executor()) : asio::any_io_executor(asio::make_strand(*io));
  acceptor->async_accept(connectionExecutor, [this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Too many open files or a connection reset before it was taken: not the end, but no reason
      // to spin either.
      acceptPause->expires_after(kAcceptPause);
      acceptPause->async_wait([this](const error_code& waited) {
        if (!waited) Accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    Accept();
  });
}

void HttpServer::Impl::Close() {
  {
    std::lock_guard lock(closeMu);
    if (closed) return;
    closed = true;
  }
  cancel();  // every request context and stream ends
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
  io->stop();
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  tasks.Cancel();
  tasks.Join();  // handlers that may block see their request's context end
  acceptPause.reset();
  acceptor.reset();
  io.reset();  // destroys every pending operation and with it every connection and its socket
}

namespace {

base::Result<std::unique_ptr<HttpServer::Impl>> serve(std::unique_ptr<HttpServer::Impl> impl) {
  error_code ec;
  tcp::endpoint local = impl->acceptor->local_endpoint(ec);
  if (ec) return socketError("http: listener", ec);
  impl->port = local.port();
  impl->Accept();
  for (int i = 0; i < impl->ioThreads(); ++i) {
    impl->threads.emplace_back([io = &*impl->io] { io->run(); });
  }
  return impl;
}

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(Handler handler, ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  error_code ec;
  asio::ip::address address = asio::ip::make_address(options.host, ec);
  std::string where = "listen tcp " + base::JoinHostPort(options.host, options.port);
  if (ec) return socketError(where, ec);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (ec) return socketError(where + ": bind", ec);
  impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return socketError(where + ": listen", ec);
  auto served = serve(std::move(impl));
  if (!served.ok()) return served.error();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(served).value()));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Adopt(SocketHandle listening, Handler handler,
                                                            ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  error_code ec;
  impl->acceptor->assign(tcp::v4(), listening, ec);
  if (ec) {
#ifdef _WIN32
    ::closesocket(listening);
#else
    ::close(listening);
#endif
    return socketError("http: listener", ec);
  }
  auto served = serve(std::move(impl));
  if (!served.ok()) return served.error();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(served).value()));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Close(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::Url(std::string_view path) const {
  return "http://" + base::JoinHostPort(impl_->options.host, impl_->port) + std::string(path);
}

void HttpServer::Close() { impl_->Close(); }

}  // namespace vantrel::net
