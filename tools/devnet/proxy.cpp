// The proxy's serving over Boost.Asio: one I/O thread carries every connection; only the dials,
// which may block, run on threads of their own.
#include "devnet/proxy.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/tasks.h"
#include "base/text.h"

namespace vantrel::devnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kMaxHead = 64 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

struct RequestLine {
  std::string method;
  std::string target;
  std::string version;
};

bool ParseRequestLine(std::string_view line, RequestLine& out) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  out.method = std::string(line.substr(0, first));
  out.target = std::string(line.substr(first + 1, second - first - 1));
  out.version = std::string(line.substr(second + 1));
  return !out.method.empty() && !out.target.empty() && out.version.rfind("HTTP/1.", 0) == 0;
}

// The header lines after the request line, without their line ends.
std::vector<std::string_view> HeaderLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    if (next == std::string_view::npos || next == pos + 2) break;
    lines.push_back(head.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

std::string_view HeaderName(std::string_view line) { return line.substr(0, line.find(':')); }

std::string_view HeaderValue(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(colon + 1));
}

bool Authorized(const ProxyOptions& options, std::string_view head) {
  if (options.users.empty()) return true;
  for (std::string_view line : HeaderLines(head)) {
    if (!base::EqualFoldASCII(HeaderName(line), "Proxy-Authorization")) continue;
    std::string_view value = HeaderValue(line);
    size_t space = value.find(' ');
    if (space == std::string_view::npos || !base::EqualFoldASCII(value.substr(0, space), "Basic")) return false;
    std::string decoded;
    if (!DecodeBase64(base::TrimSpace(value.substr(space + 1)), decoded)) return false;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    auto user = options.users.find(decoded.substr(0, colon));
    return user != options.users.end() && user->second == decoded.substr(colon + 1);
  }
  return false;
}

// Where a request goes, and the head sent ahead of the client's own bytes (absolute-form only).
struct Route {
  std::string host;
  int port = 0;
  bool tunnel = false;
  std::string forward;
};

// Reads "host:port" into the route; false when it is not of that form.
bool SetTarget(std::string_view authority, Route& route) {
  std::optional<base::HostPort> split = base::SplitHostPort(authority);
  std::optional<int> port = split ? base::ParsePort(split->port) : std::nullopt;
  if (!port) return false;
  route.host = std::move(split->host);
  route.port = *port;
  return true;
}

// False for a target that is not served (answered 400); `complaint`, when set, is worth a log line.
bool RouteOf(const RequestLine& request, std::string_view head, Route& route, std::string& complaint) {
  route.tunnel = request.method == "CONNECT";
  if (route.tunnel) return SetTarget(request.target, route);
  std::string_view target = request.target;
  if (target.size() < 7 || !base::EqualFoldASCII(target.substr(0, 7), "http://")) {
    complaint = "only CONNECT and absolute http:// requests are served";
    return false;
  }
  target.remove_prefix(7);
  size_t path_at = target.find_first_of("/?#");
  std::string_view authority = target.substr(0, path_at);
  std::string path = path_at == std::string_view::npos ? "/" : std::string(target.substr(path_at));
  if (path[0] != '/') path.insert(0, "/");
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  bool has_port = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos;
  if (!SetTarget(has_port ? std::string(authority) : std::string(authority) + ":80", route) ||
      route.host.empty()) {
    return false;
  }
  route.forward = request.method + " " + path + " " + request.version + "\r\n";
  bool has_host = false;
  for (std::string_view line : HeaderLines(head)) {
    std::string_view name = HeaderName(line);
    if (base::EqualFoldASCII(name, "Proxy-Authorization") || base::EqualFoldASCII(name, "Proxy-Connection") ||
        base::EqualFoldASCII(name, "Connection") || base::EqualFoldASCII(name, "Keep-Alive")) {
      continue;
    }
    if (base::EqualFoldASCII(name, "Host")) has_host = true;
    route.forward.append(line).append("\r\n");
  }
  if (!has_host) route.forward += "Host: " + std::string(authority) + "\r\n";
  route.forward += "Connection: close\r\n\r\n";
  return true;
}

// The dials' cancel descriptor is one end of a loopback pair, readable (end of stream) once the
// other end closes: a socket, because sockets are what every platform's poll takes.
base::Error OpenCancelPair(tcp::socket& reader, tcp::socket& writer) {
  tcp::acceptor acceptor(reader.get_executor());
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(1, ec);
  if (!ec) writer.connect(acceptor.local_endpoint(), ec);
  if (!ec) acceptor.accept(reader, ec);
  if (ec) return base::Error::New("proxy: cancel signal: " + LowerFirst(ec.message()));
  return {};
}

}  // namespace

struct Proxy::Impl {
  explicit Impl(ProxyOptions o) : options(std::move(o)) {}

  void Accept();
  void Stop();
  void Log(std::string_view line) const {
    if (options.log) options.log(line);
  }
  base::Result<Fd> Dial(const std::string& host, int port) const {
    return options.dial ? options.dial(host, port, cancel_fd) : DialTCP(host, port, options.dial_timeout, cancel_fd);
  }

  const ProxyOptions options;
  // Everything bound to the I/O context; destroying it closes every connection at once.
  struct Loop {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    tcp::socket cancel_reader{io};
    tcp::socket cancel_writer{io};
  };
  std::optional<Loop> loop{std::in_place};
  int cancel_fd = -1;  // cancel_reader's, for the dials
  std::thread thread;  // runs loop->io
  base::TaskGroup dials;

  std::mutex mu;
  bool stopped = false;  // guarded by mu

  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> downloaded{0};
  std::atomic<int64_t> carried{0};
};

namespace {

// One client connection: its request head, the dial, then the relay both ways. Runs on the I/O
// thread, except for the dial.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Proxy::Impl& proxy, tcp::socket client)
      : proxy_(proxy),
        client_(std::move(client)),
        upstream_(client_.get_executor()),
        deadline_(client_.get_executor()),
        up_{client_, upstream_, proxy.uploaded},
        down_{upstream_, client_, proxy.downloaded} {}

  void Start() {
    deadline_.expires_after(proxy_.options.head_timeout);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->head_read_) return;
      self->timed_out_ = true;
      self->proxy_.Log("read request: read: i/o timeout");
      self->Close();
    });
    asio::async_read_until(client_, asio::dynamic_buffer(received_, kMaxHead), "\r\n\r\n",
                           [self = shared_from_this()](const error_code& ec, size_t n) { self->OnHead(ec, n); });
  }

 private:
  // One direction of the relay.
  struct Pipe {
    tcp::socket& from;
    tcp::socket& to;
    std::atomic<int64_t>& counter;
    std::array<char, 16384> buffer{};
    bool open = true;  // `from` may still send
  };

  void OnHead(const error_code& ec, size_t length) {
    head_read_ = true;
    deadline_.cancel();
    if (timed_out_) return;
    if (ec == asio::error::eof) {
      if (!received_.empty()) proxy_.Log("read request: unexpected EOF");
      return Close();
    }
    if (ec == asio::error::not_found) {
      proxy_.Log("read request: request head too large");
      return Close();
    }
    if (ec) {
      proxy_.Log("read request: read: " + LowerFirst(ec.message()));
      return Close();
    }
    const std::string_view head = std::string_view(received_).substr(0, length);
    RequestLine request;
    if (!ParseRequestLine(head.substr(0, head.find("\r\n")), request)) {
      proxy_.Log("malformed request line");
      return Answer(400, "Bad Request");
    }
    if (!Authorized(proxy_.options, head)) {
      proxy_.Log(request.method + " " + request.target + ": proxy authentication required");
      return Answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"devnet\"\r\n");
    }

    std::string complaint;
    if (!RouteOf(request, head, route_, complaint)) {
      if (!complaint.empty()) proxy_.Log(request.method + " " + request.target + ": " + complaint);
      return Answer(400, "Bad Request");
    }
    shown_ = request.method + " " + base::JoinHostPort(route_.host, route_.port);
    // Whatever came after the head goes up first, behind the rewritten head of an absolute-form request.
    first_up_ = route_.forward + received_.substr(length);
    auto self = shared_from_this();
    auto executor = client_.get_executor();
    const bool started = proxy_.dials.Go([self, executor, host = route_.host, port = route_.port](const base::Context&) mutable {
      base::Result<Fd> dialed = self->proxy_.Dial(host, port);
      // Back to the I/O thread with the result: the session must never end on this one.
      asio::post(executor, [self = std::move(self), dialed = std::move(dialed)]() mutable { self->OnDialed(std::move(dialed)); });
    });
    if (!started) Close();
  }

  void OnDialed(base::Result<Fd> dialed) {
    if (!dialed.ok()) {
      if (dialed.error().As<Rejected>() != nullptr) {
        proxy_.Log(shown_ + ": rejected");
        return Close();
      }
      proxy_.Log(shown_ + ": " + dialed.error().text());
      const auto* dial_error = dialed.error().As<DialError>();
      if (dial_error != nullptr && dial_error->timeout) return Answer(504, "Gateway Timeout");
      return Answer(502, "Bad Gateway");
    }
    error_code ec;
    // The protocol only matters for opening a socket, which this one never is again.
    upstream_.assign(tcp::v4(), dialed->get(), ec);
    if (ec) {
      proxy_.Log(shown_ + ": " + LowerFirst(ec.message()));
      return Answer(502, "Bad Gateway");
    }
    dialed->release();
    proxy_.carried.fetch_add(1);

    // Counted before it is passed on: whoever has seen the bytes arrive sees them counted.
    up_.counter.fetch_add(static_cast<int64_t>(first_up_.size()));
    PassOn(up_, asio::buffer(first_up_));
    PassOn(down_, route_.tunnel ? asio::buffer(kEstablished) : asio::const_buffer());
  }

  // Writes `bytes` (which live until the write ends) on, then carries on reading.
  void PassOn(Pipe& pipe, asio::const_buffer bytes) {
    if (bytes.size() == 0) return Carry(pipe);
    asio::async_write(pipe.to, bytes, [self = shared_from_this(), &pipe](const error_code& ec, size_t) {
      if (ec) return self->Close();
      self->Carry(pipe);
    });
  }

  // Until both sides finished sending: a half-close is passed on.
  void Carry(Pipe& pipe) {
    pipe.from.async_read_some(asio::buffer(pipe.buffer), [self = shared_from_this(), &pipe](const error_code& ec, size_t n) {
      if (ec == asio::error::eof) {
        pipe.open = false;
        error_code ignored;
        pipe.to.shutdown(tcp::socket::shutdown_send, ignored);
        if (!self->up_.open && !self->down_.open) self->Close();
        return;
      }
      if (ec) return self->Close();  // a reset: nothing more to carry either way
      pipe.counter.fetch_add(static_cast<int64_t>(n));
      self->PassOn(pipe, asio::buffer(pipe.buffer.data(), n));
    });
  }

  void Answer(int code, std::string_view reason, std::string_view extra = "") {
    answer_ = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
              "\r\nContent-Length: 0\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
    asio::async_write(client_, asio::buffer(answer_), [self = shared_from_this()](const error_code&, size_t) { self->Close(); });
  }

  void Close() {
    error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

  Proxy::Impl& proxy_;
  tcp::socket client_;
  tcp::socket upstream_;
  asio::steady_timer deadline_;  // for the request head
  bool head_read_ = false;
  bool timed_out_ = false;
  std::string received_;
  std::string shown_;     // "METHOD host:port", for the log
  std::string answer_;    // an answer of the proxy's own, while it is written
  Route route_;
  std::string first_up_;  // while it is written
  Pipe up_;
  Pipe down_;
};

}  // namespace

void Proxy::Impl::Accept() {
  loop->acceptor.async_accept([this](const error_code& ec, tcp::socket client) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      Log("accept: " + LowerFirst(ec.message()));
      // Out of descriptors and the like: wait a little instead of spinning.
      loop->accept_pause.expires_after(std::chrono::milliseconds(50));
      loop->accept_pause.async_wait([this](const error_code& wait) {
        if (!wait) Accept();
      });
      return;
    }
    // Relayed bytes go on at once, as a real engine sends them: with Nagle's wait, the answer's
    // last small write sits out the peer's delayed acknowledgement (40 ms) on every handshake.
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(*this, std::move(client))->Start();
    Accept();
  });
}

void Proxy::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  // Nothing runs on the I/O thread from here on: a dial that ends now is never answered.
  loop->io.stop();
  if (thread.joinable()) thread.join();
  error_code ignored;
  loop->cancel_writer.close(ignored);  // the dials in progress see cancel_fd readable and give up
  dials.Cancel();
  dials.Join();
  // Whatever the dials posted back is dropped with the rest: every socket closes here.
  loop.reset();
}

base::Result<std::unique_ptr<Proxy>> Proxy::Start(ProxyOptions options) {
  int port = 0;
  auto listener = Listen(options.host, options.port, port);
  if (!listener.ok()) return listener.error();
  auto impl = std::make_unique<Impl>(std::move(options));
  const auto protocol = asio::ip::make_address(impl->options.host).is_v6() ? tcp::v6() : tcp::v4();  // checked by Listen
  error_code ec;
  impl->loop->acceptor.assign(protocol, listener->get(), ec);
  if (ec) return base::Error::New("listen tcp " + base::JoinHostPort(impl->options.host, port) + ": " + LowerFirst(ec.message()));
  listener->release();
  if (base::Error err = OpenCancelPair(impl->loop->cancel_reader, impl->loop->cancel_writer)) return err;
  impl->cancel_fd = static_cast<int>(impl->loop->cancel_reader.native_handle());
  impl->Accept();
  impl->thread = std::thread([io = &impl->loop->io] { io->run(); });
  return std::unique_ptr<Proxy>(new Proxy(std::move(impl), port));
}

Proxy::Proxy(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Proxy::~Proxy() { Stop(); }

void Proxy::Stop() { impl_->Stop(); }

const std::string& Proxy::host() const { return impl_->options.host; }
int64_t Proxy::uploaded() const { return impl_->uploaded.load(); }
int64_t Proxy::downloaded() const { return impl_->downloaded.load(); }
int64_t Proxy::carried() const { return impl_->carried.load(); }

}  // namespace vantrel::devnet
