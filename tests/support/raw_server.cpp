#include "support/raw_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vantrel::testing {

RawServer::RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "raw server: " << std::strerror(errno);
    return;
  }
  port = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { handler_(fd); });
    }
  });
}

RawServer::~RawServer() {
  // Shutting the listener down wakes the blocked accept; the acceptor then ends.
  shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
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
      if (size_t at = lower.find("content-length: "); at != std::string::npos) wanted = std::stoul(lower.substr(at + 16));
    }
    if (head_end != std::string::npos && data.size() >= head_end + wanted) return data;
    ssize_t got = read(fd, buffer, sizeof(buffer));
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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "closed port: " << std::strerror(errno);
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string ClosedUrl() { return "http://127.0.0.1:" + std::to_string(ClosedPort()); }

}  // namespace vantrel::testing
