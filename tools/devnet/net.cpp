/*
 * Opens, dials and writes TCP sockets with blocking calls that a second descriptor can interrupt,
 * and converts base64 both ways. DialViaConnect builds on the rest: it dials the hop through
 * DialTCP, sends its request with WriteAll and reads the answer one poll at a time. Those waits go
 * through WaitFor, which watches the socket and the cancel descriptor together. An Fd owns each
 * socket from creation, so an early return or a move to the next address closes it. Dial errors
 * carry a DialError, whose timeout flag lets the proxy choose between 504 and 502.
 */
#include "devnet/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/host_port.h"
#include "base/text.h"

namespace vantrel::devnet {

using base::Error;
using Millis = std::chrono::milliseconds;

// Storing -1 after the close makes a second call do nothing, so the destructor can follow an
// explicit Reset without closing a number the system has since reused.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string LowerFirst(std::string message) {
  // The plain ASCII range test keeps the result independent of the locale, and an empty message
  // passes through unchanged.
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string SocketText(int code) { return LowerFirst(std::strerror(code)); }

Error DialFailure(const std::string& what, bool timeout) {
  return Error::WithPayload(what, DialError{timeout});
}

// Waits for `events` on `fd` or for `cancel_fd` to become readable. 1: ready, 0: time out,
// -1: cancelled or failed.
int WaitFor(int fd, short events, int cancel_fd, Millis timeout) {
  // The deadline is fixed once, so a signal does not restart the wait: with 1000 ms, an
  // interruption after 400 ms leads to another poll of about 600 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    // A negative timeout waits without limit, as WriteAll asks with Millis(-1); `left` is then 0
    // but unused. Without a cancel descriptor only the first entry is polled.
    int ready = ::poll(fds, cancel_fd >= 0 ? 2 : 1, timeout.count() < 0 ? -1 : static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return 0;
    // Cancellation wins when both descriptors are ready. Any event counts, including the hang-up
    // reported when the other end closes.
    if (cancel_fd >= 0 && fds[1].revents != 0) return -1;
    return 1;
  }
}

}  // namespace

// Each step reports its own stage in the error, and `bound_port` is written only on success. Until
// the release near the end, the acceptor owns the socket and closes it on an early return.
base::Result<Fd> Listen(const std::string& host, int port, int& bound_port) {
  const std::string shown = "listen tcp " + base::JoinHostPort(host, port);
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Error::New(shown + ": not an IP address");
  // The context only carries the calls below; the socket leaves it as a plain descriptor.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error::New(shown + ": socket: " + LowerFirst(ec.message()));
  // Has to come before the bind to have an effect on it. If it fails, the bind is skipped and the
  // error appears under the same "bind" label.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Error::New(shown + ": bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(shown + ": listen: " + LowerFirst(ec.message()));
  // With port 0 the system picks the port during the bind, so the real number has to be read back
  // from the socket.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return Error::New(shown + ": local address: " + LowerFirst(ec.message()));
  Fd fd(static_cast<int>(acceptor.release(ec)));
  if (ec) return Error::New(shown + ": " + LowerFirst(ec.message()));
  bound_port = bound.port();
  return fd;
}

base::Result<Fd> DialTCP(const std::string& host, int port, Millis timeout, int cancel_fd) {
  const std::string target = base::JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return DialFailure("dial tcp: lookup " + host + ": no such host", false);
  }
  // Frees the whole list on every way out; `found` stays usable for the loop because this object
  // lives until the function returns.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Holds the most recent failure. Each address that fails replaces it, so the caller sees the
  // reason of the last one tried.
  Error last = DialFailure("dial tcp " + target + ": no address", false);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking from the start, so that connect returns at once and the wait for it can be
    // bounded and cancelled.
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      last = DialFailure("dial tcp " + target + ": socket: " + SocketText(errno), false);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = DialFailure("dial tcp " + target + ": connect: " + SocketText(errno), false);
      continue;
    }
    if (rc != 0) {
      int ready = WaitFor(fd.get(), POLLOUT, cancel_fd, timeout);
      // A timeout or a cancellation ends the whole dial, while a refused connection only moves on
      // to the next address.
      if (ready == 0) return DialFailure("dial tcp " + target + ": i/o timeout", true);
      if (ready < 0) return DialFailure("dial tcp " + target + ": operation was canceled", false);
      // Writable means only that the connect has finished, not that it succeeded; the outcome is
      // in SO_ERROR, where 0 means connected.
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        last = DialFailure("dial tcp " + target + ": connect: " + SocketText(error), false);
        continue;
      }
    }
    // The caller receives a blocking socket; non-blocking mode served only the connect.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  return last;
}

bool WriteAll(int fd, std::string_view data, int cancel_fd) {
  while (!data.empty()) {
    // MSG_DONTWAIT applies to this call alone, so a full send buffer on a blocking socket leads to
    // WaitFor, where a cancellation is noticed, instead of blocking here.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFor(fd, POLLOUT, cancel_fd, Millis(-1)) != 1) return false;
        continue;
      }
      return false;
    }
    // A send may take only part of the data; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

base::Result<Fd> DialViaConnect(const ConnectHop& hop, const std::string& target_host, int target_port, Millis timeout,
                                int cancel_fd) {
  auto dialed = DialTCP(hop.host, hop.port, timeout, cancel_fd);
  if (!dialed.ok()) return Error::Errorf("proxyconnect tcp: %w", {dialed.error()});
  Fd fd = std::move(*dialed);
  const std::string target = base::JoinHostPort(target_host, target_port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!hop.user.empty()) request += "Proxy-Authorization: Basic " + Base64(hop.user + ":" + hop.password) + "\r\n";
  request += "\r\n";
  const std::string hop_address = base::JoinHostPort(hop.host, hop.port);
  if (!WriteAll(fd.get(), request, cancel_fd)) return DialFailure("proxyconnect tcp " + hop_address + ": write failed", false);

  // Byte by byte, so that nothing the target sends right after the answer is swallowed.
  std::string answer;
  while (answer.size() < 16384 && answer.find("\r\n\r\n") == std::string::npos) {
    int ready = WaitFor(fd.get(), POLLIN, cancel_fd, timeout);
    if (ready == 0) return DialFailure("proxyconnect tcp " + hop_address + ": i/o timeout", true);
    if (ready < 0) return DialFailure("proxyconnect tcp " + hop_address + ": operation was canceled", false);
    char c = 0;
    ssize_t n = ::recv(fd.get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close by the proxy before its head was complete; receive errors get the same
    // message.
    if (n <= 0) return DialFailure("proxyconnect tcp " + hop_address + ": unexpected EOF", false);
    answer += c;
  }
  std::string status_line = answer.substr(0, answer.find("\r\n"));
  size_t space = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 are compared. The
  // reason text plays no part.
  if (space == std::string::npos || status_line.compare(space + 1, 3, "200") != 0) {
    return DialFailure("proxyconnect tcp " + hop_address + ": the proxy answered " + base::Quote(status_line), false);
  }
  return fd;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for short input. "Man" becomes
  // 0x4D616E, split into 19, 22, 5 and 46, which gives "TWFu".
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) | static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    // One byte left fills two characters: "M" gives "TQ==". The uint8_t casts keep bytes from 0x80
    // up from being sign-extended into the other bits.
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A length that is not a multiple of 4 leaves `out` untouched; a later failure leaves the groups
// decoded so far. Empty text succeeds with empty output. `text` must not view `out`, which is
// cleared before reading.
bool DecodeBase64(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<size_t>(j)];
      // Padding is accepted only in the last two places of the final group. Elsewhere '=' has no
      // value and fails, and so does any other character after it, as in "TQ=A".
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++padding;
      } else if (padding > 0 || (v[j] = value(c)) < 0) {
        return false;
      }
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' drops one byte: "TQ==" has padding 2 and yields just "M", "TWE=" has padding 1 and
    // yields "Ma".
    if (padding < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

}  // namespace vantrel::devnet
