// Small socket helpers of the development network tools. Listening goes through Asio; the dial
// helpers below are blocking calls that the proxy runs off its I/O thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::devnet {

// An owned socket or file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// A socket error message in the wording used here, lower case first ("connection refused").
std::string LowerFirst(std::string message);

// A listening TCP socket on `host` (an IP literal) and `port` (0: any free port), with
// SO_REUSEADDR; the port actually bound is returned through `bound_port`.
base::Result<Fd> Listen(const std::string& host, int port, int& bound_port);

// Payload of dial failures (err.As<DialError>()).
struct DialError {
  bool timeout = false;
};

// Every wait below also ends when `cancel_fd` (a socket or pipe; -1 for none) becomes readable.

// A connected TCP socket to host:port (names are resolved), failing after `timeout`. Errors read
// in the usual wording: "dial tcp 127.0.0.1:9: connect: connection refused".
base::Result<Fd> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout, int cancel_fd = -1);

// Sends all of `data` (no SIGPIPE); false when the peer is gone or the wait was cancelled.
bool WriteAll(int fd, std::string_view data, int cancel_fd = -1);

// An HTTP proxy used as a CONNECT hop, with optional basic authentication.
struct ConnectHop {
  std::string host;
  int port = 0;
  std::string user;  // empty: no authentication
  std::string password;
};

// A connected socket through the hop's CONNECT tunnel to target_host:target_port.
base::Result<Fd> DialViaConnect(const ConnectHop& hop, const std::string& target_host, int target_port,
                                std::chrono::milliseconds timeout, int cancel_fd = -1);

std::string Base64(std::string_view data);
// Decodes standard base64 with padding; false on anything else.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace vantrel::devnet
