/*
 * Keeps a loopback proxy behind a mutex and folds the counters of each stopped one into a running
 * total, to which Status adds those of the live one. Start makes the first proxy; SetUp later
 * drops it or makes another with the same port and users. ReserveRefusingPort shares no state with
 * this and just returns a bound socket.
 */
#include "devbackend/exit_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/host_port.h"

namespace vantrel::devbackend {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

base::Result<std::unique_ptr<devnet::Proxy>> StartProxy(int port, const std::map<std::string, std::string>& users) {
  devnet::ProxyOptions options;
  options.host = kLoopback;
  options.port = port;
  options.users = users;
  return devnet::Proxy::Start(std::move(options));
}

}  // namespace

base::Result<std::unique_ptr<ExitNode>> ExitNode::Start(int port, std::map<std::string, std::string> users) {
  auto proxy = StartProxy(port, users);
  if (!proxy.ok()) return base::Error::Errorf("devbackend: выходной узел: %w", {proxy.error()});
  return std::unique_ptr<ExitNode>(new ExitNode(std::move(*proxy), std::move(users)));
}

// port_ is initialised before proxy_ because the class declares it first; the other way round,
// proxy->port() would go through a pointer already moved from.
ExitNode::ExitNode(std::unique_ptr<devnet::Proxy> proxy, std::map<std::string, std::string> users)
    : users_(std::move(users)), port_(proxy->port()), proxy_(std::move(proxy)) {}

ExitNode::~ExitNode() { (void)SetUp(false); }

base::Error ExitNode::SetUp(bool up) {
  std::lock_guard lock(mu_);
  if (up == (proxy_ != nullptr)) return {};
  if (!up) {
    // The counters are read after Stop but before reset destroys their owner. If one proxy carried
    // 5 and the next 3, stopped_totals_.carried ends at 8.
    proxy_->Stop();
    stopped_totals_.carried += proxy_->carried();
    stopped_totals_.uploaded += proxy_->uploaded();
    stopped_totals_.downloaded += proxy_->downloaded();
    proxy_.reset();
    return {};
  }
  auto proxy = StartProxy(port_, users_);
  // On failure proxy_ stays null, so the node still counts as down and another SetUp(true) tries
  // again.
  if (!proxy.ok()) return base::Error::Errorf("devbackend: выходной узел: %w", {proxy.error()});
  proxy_ = std::move(*proxy);
  return {};
}

ExitNodeStatus ExitNode::Status() const {
  std::lock_guard lock(mu_);
  ExitNodeStatus status = stopped_totals_;
  status.up = proxy_ != nullptr;
  // address() must not lock mu_: it is held here and is not recursive.
  status.address = address();
  if (proxy_) {
    status.carried += proxy_->carried();
    status.uploaded += proxy_->uploaded();
    status.downloaded += proxy_->downloaded();
  }
  return status;
}

std::string ExitNode::address() const { return base::JoinHostPort(kLoopback, port_); }

base::Result<RefusingPort> ReserveRefusingPort() {
  devnet::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return base::SysErrorf(errno, "devbackend: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port, which getsockname then reads back.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::SysErrorf(errno, "devbackend: bind");
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::SysErrorf(errno, "devbackend: getsockname");
  }
  return RefusingPort{std::move(socket), ntohs(address.sin_port)};
}

}  // namespace vantrel::devbackend
