// A bare loopback TCP client for tests that speak to our servers byte by byte: dribbled heads,
// oversized lines, requests smuggled behind a body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::testing {

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false once the peer is gone.
  bool Send(std::string_view bytes);
  // Ends the sending side only, as a client does that has said all it will say.
  void ShutdownSending();
  // Reads until `marker` has arrived, the peer closed or `timeout` passed; returns all read so far.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout);
  // Reads until the peer closes; false when `timeout` passed first. What arrived is in `received`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // One read of what arrives within `timeout`; false on time-out or when the peer closed (closed()).
  bool ReadSome(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  // Everything read so far.
  const std::string& received() const { return received_; }
  // Everything read so far, which is then forgotten.
  std::string Take() { return std::exchange(received_, std::string()); }
  void Close();

 private:
  int fd_ = -1;
  bool closed_ = false;  // the peer ended the connection
  std::string received_;
};

}  // namespace vantrel::testing
