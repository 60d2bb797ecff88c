// A bare loopback TCP client for tests that speak to our servers byte by byte: dribbled heads,
// oversized lines, requests smuggled behind a body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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
  // Everything read so far.
  const std::string& received() const { return received_; }
  void Close();

 private:
  // One read of what is there within `timeout`; false on end of stream or error.
  bool readSome(std::chrono::milliseconds timeout, bool& closed);

  int fd_ = -1;
  std::string received_;
};

}  // namespace vantrel::testing
