#include "devnet/proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vantrel::devnet {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

void Respond(int fd, int code, std::string_view reason, std::string_view extra = "") {
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
  WriteAll(fd, answer);
}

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

}  // namespace

base::Result<std::unique_ptr<Proxy>> Proxy::Start(ProxyOptions options) {
  int port = 0;
  auto listener = Listen(options.host, options.port, port);
  if (!listener.ok()) return listener.error();
  Fd cancel(::eventfd(0, EFD_CLOEXEC));
  if (!cancel.valid()) return base::SysErrorf(errno, "eventfd");
  return std::unique_ptr<Proxy>(new Proxy(std::move(options), std::move(*listener), port, std::move(cancel)));
}

Proxy::Proxy(ProxyOptions options, Fd listener, int port, Fd cancel)
    : options_(std::move(options)), listener_(std::move(listener)), port_(port), cancel_(std::move(cancel)) {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Proxy::~Proxy() { Stop(); }

void Proxy::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  uint64_t one = 1;
  while (::write(cancel_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (Connection& connection : connections) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  listener_.Reset();
}

void Proxy::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

void Proxy::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log("accept: poll: " + std::string(std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      Log("accept: " + std::string(std::strerror(errno)));
      // Out of descriptors and the like: wait a little instead of spinning.
      pollfd wait[1] = {{cancel_.get(), POLLIN, 0}};
      ::poll(wait, 1, 50);
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->finished.load()) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    Connection& connection = connections_.emplace_back();
    connection.thread = std::thread([this, &connection, fd] {
      Serve(Fd(fd));
      connection.finished.store(true);
    });
  }
}

bool Proxy::Authorized(std::string_view head) const {
  if (options_.users.empty()) return true;
  for (std::string_view line : HeaderLines(head)) {
    if (!base::EqualFoldASCII(HeaderName(line), "Proxy-Authorization")) continue;
    std::string_view value = HeaderValue(line);
    size_t space = value.find(' ');
    if (space == std::string_view::npos || !base::EqualFoldASCII(value.substr(0, space), "Basic")) return false;
    std::string decoded;
    if (!DecodeBase64(base::TrimSpace(value.substr(space + 1)), decoded)) return false;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    auto user = options_.users.find(decoded.substr(0, colon));
    return user != options_.users.end() && user->second == decoded.substr(colon + 1);
  }
  return false;
}

void Proxy::Serve(Fd client) {
  const int cancel = cancel_.get();
  std::string head;
  std::string rest;
  if (base::Error err = ReadHead(client.get(), head, rest, kMaxHead, options_.head_timeout, cancel)) {
    if (err.text() != "EOF") Log("read request: " + err.text());
    return;
  }
  RequestLine request;
  if (!ParseRequestLine(std::string_view(head).substr(0, head.find("\r\n")), request)) {
    Log("malformed request line");
    Respond(client.get(), 400, "Bad Request");
    return;
  }
  if (!Authorized(head)) {
    Log(request.method + " " + request.target + ": proxy authentication required");
    Respond(client.get(), 407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"devnet\"\r\n");
    return;
  }

  std::string host;
  int port = 0;
  std::string forward;  // the request head sent upstream (absolute-form only)
  const bool tunnel = request.method == "CONNECT";
  if (tunnel) {
    if (!SplitHostPort(request.target, host, port)) {
      Respond(client.get(), 400, "Bad Request");
      return;
    }
  } else {
    std::string_view target = request.target;
    if (target.size() < 7 || !base::EqualFoldASCII(target.substr(0, 7), "http://")) {
      Log(request.method + " " + request.target + ": only CONNECT and absolute http:// requests are served");
      Respond(client.get(), 400, "Bad Request");
      return;
    }
    target.remove_prefix(7);
    size_t path_at = target.find_first_of("/?#");
    std::string_view authority = target.substr(0, path_at);
    std::string path = path_at == std::string_view::npos ? "/" : std::string(target.substr(path_at));
    if (path[0] != '/') path.insert(0, "/");
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    bool has_port = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos;
    if (!SplitHostPort(has_port ? std::string(authority) : std::string(authority) + ":80", host, port) || host.empty()) {
      Respond(client.get(), 400, "Bad Request");
      return;
    }
    forward = request.method + " " + path + " " + request.version + "\r\n";
    bool has_host = false;
    for (std::string_view line : HeaderLines(head)) {
      std::string_view name = HeaderName(line);
      if (base::EqualFoldASCII(name, "Proxy-Authorization") || base::EqualFoldASCII(name, "Proxy-Connection") ||
          base::EqualFoldASCII(name, "Connection") || base::EqualFoldASCII(name, "Keep-Alive")) {
        continue;
      }
      if (base::EqualFoldASCII(name, "Host")) has_host = true;
      forward.append(line).append("\r\n");
    }
    if (!has_host) forward += "Host: " + std::string(authority) + "\r\n";
    forward += "Connection: close\r\n\r\n";
  }

  const std::string shown = request.method + " " + JoinHostPort(host, port);
  auto dialed = options_.dial ? options_.dial(host, port, cancel) : DialTCP(host, port, options_.dial_timeout, cancel);
  if (!dialed.ok()) {
    if (dialed.error().As<Rejected>() != nullptr) {
      Log(shown + ": rejected");
      return;
    }
    Log(shown + ": " + dialed.error().text());
    const auto* dial_error = dialed.error().As<DialError>();
    if (dial_error != nullptr && dial_error->timeout) {
      Respond(client.get(), 504, "Gateway Timeout");
    } else {
      Respond(client.get(), 502, "Bad Gateway");
    }
    return;
  }
  Fd upstream = std::move(*dialed);
  carried_.fetch_add(1);

  std::string first_up = tunnel ? rest : forward + rest;
  if (tunnel && !WriteAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n", cancel)) return;
  if (!first_up.empty()) {
    uploaded_.fetch_add(static_cast<int64_t>(first_up.size()));
    if (!WriteAll(upstream.get(), first_up, cancel)) return;
  }
  Relay(client.get(), upstream.get());
}

// Copies both ways until both sides finished sending (a half-close is passed on) or the proxy stops.
void Proxy::Relay(int client, int upstream) {
  const int cancel = cancel_.get();
  bool from_client = true;
  bool from_upstream = true;
  char buffer[16384];
  while (from_client || from_upstream) {
    pollfd fds[3] = {{client, static_cast<short>(from_client ? POLLIN : 0), 0},
                     {upstream, static_cast<short>(from_upstream ? POLLIN : 0), 0},
                     {cancel, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    struct Direction {
      bool& open;
      pollfd& from;
      int to;
      std::atomic<int64_t>& counter;
    };
    for (Direction d : {Direction{from_client, fds[0], upstream, uploaded_}, Direction{from_upstream, fds[1], client, downloaded_}}) {
      if (!d.open || d.from.revents == 0) continue;
      ssize_t n = ::recv(d.from.fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // reset: nothing more to carry either way
      if (n == 0) {
        d.open = false;
        ::shutdown(d.to, SHUT_WR);
        continue;
      }
      // Counted before it is passed on: whoever has seen the bytes arrive sees them counted.
      d.counter.fetch_add(n);
      if (!WriteAll(d.to, std::string_view(buffer, static_cast<size_t>(n)), cancel)) return;
    }
  }
}

}  // namespace vantrel::devnet
