// The reference for the control server's throughput: the barest keep-alive server Beast allows, on
// one thread, answering every request with the same 1 KiB of JSON. Prints its port, serves until
// standard input closes.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The wrapper adds 12 bytes before the padding and 3 after it, newline included: 12 + 1008 + 3 =
// 1023 bytes of body.
const std::string kBody = [] {
  std::string body = "{\"padding\":\"" + std::string(1024 - 16, 'x') + "\"}\n";
  return body;
}();

// The pending read or write handler holds the shared_ptr that keeps a session alive. A handler
// that returns without starting another operation drops it, which destroys the session and closes
// its socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}
  void Read() {
    // Clears the previous request's fields, while buffer_ is kept because it may already hold the
    // start of a pipelined request.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Write();
    });
  }

 private:
  void Write() {
    response_ = http::response<http::string_body>(http::status::ok, request_.version());
    response_.set(http::field::content_type, "application/json; charset=utf-8");
    response_.keep_alive(request_.keep_alive());
    response_.body() = kBody;
    // Derives Content-Length from the body, so it must come after the body is set.
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return;
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true));
    std::make_shared<Session>(std::move(socket))->Read();
    accept(acceptor);
  });
}

}  // namespace

int main() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", acceptor.local_endpoint().port());
  // Piped output is block-buffered, so without the flush a waiting parent would not see the port.
  std::fflush(stdout);
  // Queued before run(), which would return at once with no work.
  accept(acceptor);
  std::thread serving([&io] { io.run(); });
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  io.stop();
  serving.join();
  return 0;
}
