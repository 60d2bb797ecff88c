// freeLoopbackPort through Asio, which speaks both systems' sockets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vpn/engine.h"

namespace vantrel::vpn {
namespace {

namespace asio = boost::asio;
using base::Error;

Error NoFreePort(const boost::system::error_code& code, const char* step) {
  return Error::Errorf("vpn: не найден свободный локальный порт: %w",
                       {base::SysErrorf(code.value(), std::string("listen tcp 127.0.0.1:0: ") + step)});
}

}  // namespace

base::Result<int> freeLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io);
  boost::system::error_code code;
  listener.open(asio::ip::tcp::v4(), code);
  if (code) return NoFreePort(code, "socket");
  listener.bind({asio::ip::address_v4::loopback(), 0}, code);
  if (code) return NoFreePort(code, "bind");
  listener.listen(1, code);
  if (code) return NoFreePort(code, "listen");
  const asio::ip::tcp::endpoint local = listener.local_endpoint(code);
  if (code) return NoFreePort(code, "getsockname");
  if (!local.address().is_v4()) return Error::New("vpn: неожиданный тип локального адреса");
  return static_cast<int>(local.port());
}

}  // namespace vantrel::vpn
