// Boost.Asio on one I/O thread: every socket, the listener and the set of open relays are touched
// only there; calls from other threads are posted to it.
#include "devbackend/front.h"

#include <array>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace vantrel::devbackend {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Each relay holds two of these, one per direction, so 32 KiB per connection.
constexpr size_t kRelayBuffer = 16 * 1024;

// Hides the Outside type, so that one set can hold plain and TLS relays and close them alike.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual void Close() = 0;
};

// Copies bytes both ways between the outside connection (plain or TLS) and the internal server,
// until either side ends; then both are closed.
template <class Outside>
class Pump : public Relay, public std::enable_shared_from_this<Pump<Outside>> {
 public:
  Pump(Outside outside, tcp::socket inside, std::set<std::shared_ptr<Relay>>& open)
      : outside_(std::move(outside)), inside_(std::move(inside)), open_(open) {}

  // Needs a shared_ptr owner already, hence not part of the constructor. Joining open_ before the
  // handshake lets CloseAll reach a connection that is still negotiating.
  void Start(int target_port) {
    open_.insert(this->shared_from_this());
    if constexpr (std::is_same_v<Outside, ssl::stream<tcp::socket>>) {
      outside_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this(), target_port](error_code ec) {
        // The internal server is contacted after a successful handshake only; a failed one ends
        // here.
        if (ec) return self->Close();
        self->Connect(target_port);
      });
    } else {
      Connect(target_port);
    }
  }

  // Both copy directions and CloseAll may get here, so closed_ makes repeats harmless. Closing the
  // sockets cancels their pending operations, whose handlers then call Close again and return at
  // once. Those handlers hold their own reference, so erasing the set's one doesn't destroy the
  // relay under them.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    Lowest().close(ignored);
    inside_.close(ignored);
    open_.erase(this->shared_from_this());
  }

 private:
  tcp::socket& Lowest() {
    if constexpr (std::is_same_v<Outside, tcp::socket>) {
      return outside_;
    } else {
      return outside_.next_layer();
    }
  }

  void Connect(int target_port) {
    const tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<uint16_t>(target_port));
    inside_.async_connect(target, [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->Close();
      // The two directions run independently, each with its own buffer, so a slow reader on one
      // side doesn't hold up the other direction.
      Copy(self, self->outside_, self->inside_, self->up_);
      Copy(self, self->inside_, self->outside_, self->down_);
    });
  }

  // Each round is one read, then a write of all of it, then the next read. The buffer is therefore
  // never refilled while still being sent, and a slow receiver slows the sender. The references
  // point into the Pump, which the captured self keeps alive.
  template <class From, class To>
  static void Copy(const std::shared_ptr<Pump>& self, From& from, To& to, std::array<char, kRelayBuffer>& buffer) {
    from.async_read_some(asio::buffer(buffer), [self, &from, &to, &buffer](error_code ec, size_t n) {
      // A read may have completed successfully and be queued when Close runs, so ec alone isn't
      // enough. Otherwise n is what arrived: after a 100-byte read, 100 bytes are written, not the
      // whole buffer.
      if (ec || self->closed_) return self->Close();
      asio::async_write(to, asio::buffer(buffer.data(), n), [self, &from, &to, &buffer](error_code write_ec, size_t) {
        if (write_ec || self->closed_) return self->Close();
        Copy(self, from, to, buffer);
      });
    });
  }

  Outside outside_;
  tcp::socket inside_;
  std::set<std::shared_ptr<Relay>>& open_;
  std::array<char, kRelayBuffer> up_{};
  std::array<char, kRelayBuffer> down_{};
  bool closed_ = false;
};

}  // namespace

struct Front::Impl : std::enable_shared_from_this<Front::Impl> {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending, as when the listener is down and no
  // relay is open.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::set<std::shared_ptr<Relay>> open;
  int port = 0;
  int target_port = 0;
  int generation = 0;  // of the listener, so that a late accept of a closed one does not re-arm the new one
  std::thread thread;
  bool stopped = false;  // caller's thread only

  // Works on a local acceptor and stores it only once every step has succeeded, so after a failure
  // `acceptor` is still empty and the call can be repeated.
  base::Error Listen(int wanted_port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(wanted_port));
    tcp::acceptor listener(io);
    error_code ec;
    listener.open(endpoint.protocol(), ec);
    // Lets the port be bound again while connections from the previous listener linger in
    // TIME_WAIT.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error::New("devbackend: listen tcp 127.0.0.1:" + std::to_string(wanted_port) + ": " + ec.message());
    // Read back from the socket, so a wanted port of 0 becomes the one actually assigned, and
    // later calls reuse it.
    port = listener.local_endpoint().port();
    acceptor.emplace(std::move(listener));
    Accept(++generation);
    return {};
  }

  void Accept(int listener) {
    acceptor->async_accept([self = shared_from_this(), listener](error_code ec, tcp::socket socket) {
      // If listener 1 is closed and 2 opened before this handler runs, 1 no longer equals
      // generation and the handler stops here.
      if (ec || listener != self->generation || !self->acceptor) return;  // closed
      // Relayed chunks are often small; without this, Nagle's algorithm could delay them.
      socket.set_option(tcp::no_delay(true), ec);
      self->Serve(std::move(socket));
      self->Accept(listener);
    });
  }

  // The local pump pointer goes away on return; the `open` set and the pending handlers keep the
  // relay alive.
  void Serve(tcp::socket socket) {
    if (tls) {
      auto pump = std::make_shared<Pump<ssl::stream<tcp::socket>>>(ssl::stream<tcp::socket>(std::move(socket), *tls),
                                                                  tcp::socket(io), open);
      pump->Start(target_port);
    } else {
      auto pump = std::make_shared<Pump<tcp::socket>>(std::move(socket), tcp::socket(io), open);
      pump->Start(target_port);
    }
  }

  void CloseAll() {
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
      // An empty optional is how SetListening recognises that the listener is down.
      acceptor.reset();
    }
    auto relays = open;  // Close erases from `open`
    for (const auto& relay : relays) relay->Close();
  }

  // Runs `fn` on the I/O thread and waits for its result.
  base::Error OnIOThread(std::function<base::Error()> fn) {
    // The posted lambda refers to locals, which is sound because this call blocks until it has
    // run. Calling it on the I/O thread itself would deadlock.
    std::promise<base::Error> done;
    asio::post(io, [&] { done.set_value(fn()); });
    return done.get_future().get();
  }
};

base::Result<std::unique_ptr<Front>> Front::Start(int port, int target_port, const Certificate* tls) {
  auto impl = std::make_shared<Impl>();
  impl->target_port = target_port;
  if (tls != nullptr) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
    if (ec) return base::Error::New("devbackend: TLS: " + ec.message());
  }
  // Runs on the caller's thread, before the I/O thread exists, so a bind error is returned
  // directly and no thread needs joining.
  if (base::Error err = impl->Listen(port)) return err;
  impl->thread = std::thread([impl = impl.get()] { impl->io.run(); });
  return std::unique_ptr<Front>(new Front(std::move(impl)));
}

Front::Front(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Front::~Front() { Stop(); }

int Front::port() const { return impl_->port; }

// Asking for the current state does nothing. Turning off also closes the open relays; turning on
// binds the stored port again. The stopped check comes first because after Stop no thread is left
// to run the posted work.
base::Error Front::SetListening(bool listening) {
  if (impl_->stopped) return base::Error::New("devbackend: адрес API остановлен");
  return impl_->OnIOThread([&]() -> base::Error {
    if (listening == impl_->acceptor.has_value()) return {};
    if (!listening) {
      impl_->CloseAll();
      return {};
    }
    return impl_->Listen(impl_->port);
  });
}

// Closing everything and then releasing the work guard leaves io.run() just the cancelled handlers
// to finish, after which it returns and join completes. With the guard still held, join would wait
// forever. The flag lets the destructor call this again after an explicit Stop.
void Front::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  (void)impl_->OnIOThread([&]() -> base::Error {
    impl_->CloseAll();
    impl_->work.reset();
    return {};
  });
  impl_->thread.join();
}

}  // namespace vantrel::devbackend
