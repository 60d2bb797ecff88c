/*
 * Accepts connections on an Asio event loop in one thread and hands each raw descriptor to a
 * handler in a thread of its own. The helpers below read a request and write an answer on such a
 * descriptor with plain blocking calls. ClosedPort finds a port number by binding a socket that
 * never listens.
 */
#include "support/raw_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"

namespace vantrel::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

}  // namespace

// The acceptor is declared after the context it uses, so it is destroyed first.
struct RawServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

RawServer::RawServer(std::function<void(int fd)> handler)
    : handler_(std::move(handler)), listener_(std::make_unique<Listener>()) {
  // Port 0 lets the system pick a free port; the number is read back from the bound acceptor.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor& acceptor = listener_->acceptor;
  error_code ec;
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(16, ec);
  const tcp::endpoint bound = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  // After a failure `port` stays 0 and no thread is started, which is why the destructor tests
  // joinable().
  if (ec) {
    ADD_FAILURE() << "raw server: " << ec.message();
    return;
  }
  port = bound.port();
  Accept();
  acceptor_ = std::thread([this] { listener_->io.run(); });
}

// Queues one accept, whose callback queues the next. An accept error other than the abort fails
// the test and ends the chain.
void RawServer::Accept() {
  listener_->acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    // Asio has not switched the new socket to non-blocking mode: handlers get it as they expect.
    error_code released;
    // release() gives up Asio's ownership, so the destruction of `socket` does not close the
    // descriptor the handler is about to use.
    const int fd = ec ? -1 : static_cast<int>(socket.release(released));
    if (ec || released) {
      ADD_FAILURE() << "raw server: accept: " << (ec ? ec : released).message();
      return;
    }
    {
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { handler_(fd); });
    }
    Accept();
  });
}

RawServer::~RawServer() {
  // Stopping the context ends the pending accept; the listener closes with it.
  listener_->io.stop();
  // The accept thread is joined first, so connections_ can no longer grow while it is walked.
  // Handlers are then waited for, so one that never returns blocks this destructor.
  if (acceptor_.joinable()) acceptor_.join();
  listener_.reset();
  for (std::thread& connection : connections_) connection.join();
}

std::string ReadRequest(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t wanted = 0;
  while (true) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      std::string lower = base::ToLowerASCII(data.substr(0, head_end));
      // The name and its separator are 16 characters long. With a head of 60 bytes and a length of
      // 10, the loop returns once 70 bytes are there; without the header it returns at the end of
      // the head.
      if (size_t at = lower.find("content-length: "); at != std::string::npos) wanted = std::stoul(lower.substr(at + 16));
    }
    if (head_end != std::string::npos && data.size() >= head_end + wanted) return data;
    ssize_t got = read(fd, buffer, sizeof(buffer));
    // An early close or a read error returns the part that did arrive.
    if (got <= 0) return data;
    data.append(buffer, static_cast<size_t>(got));
  }
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

int ClosedPort() {
  asio::io_context io;
  tcp::socket socket(io);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  socket.open(loopback.protocol(), ec);
  if (!ec) socket.bind(loopback, ec);
  // On failure the endpoint is a default one, so the result is port 0 along with a test failure.
  const tcp::endpoint bound = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) ADD_FAILURE() << "closed port: " << ec.message();
  return bound.port();  // free again once the socket closes
}

std::string ClosedUrl() { return "http://127.0.0.1:" + std::to_string(ClosedPort()); }

}  // namespace vantrel::testing
