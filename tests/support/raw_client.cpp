#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vantrel::testing {

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect shows as connected() being false; nothing is thrown.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into a false result instead of a SIGPIPE that would end the test program.
    ssize_t written = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void RawClient::ShutdownSending() { shutdown(fd_, SHUT_WR); }

bool RawClient::ReadSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || closed_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  // poll reads a negative timeout as "wait forever", so a deadline that has just passed is raised
  // to 0.
  if (poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0))) <= 0) return false;
  char buffer[64 * 1024];
  ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<size_t>(got));
  return true;
}

namespace {

std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

std::string RawClient::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers bytes kept from earlier calls too, so a marker that is already there returns
  // without a read.
  while (received_.find(marker) == std::string::npos && left(deadline).count() > 0 && ReadSome(left(deadline))) {
  }
  return received_;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // ReadSome returns false for a time-out as well as for a close, so the answer comes from
  // closed_.
  while (!closed_ && left(deadline).count() > 0 && ReadSome(left(deadline))) {
  }
  return closed_;
}

}  // namespace vantrel::testing
