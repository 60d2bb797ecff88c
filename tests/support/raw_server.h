// Bare loopback TCP servers for tests that need answers no HTTP server library gives (cut-short
// bodies, resets, hand-written proxy answers), and a port where nothing listens.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::testing {

// Listens on an ephemeral loopback port; each connection goes to `handler` on a thread of its own,
// and the handler owns the descriptor it is given (a blocking socket, closed with close()).
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  int port = 0;

 private:
  struct Listener;  // private to raw_server.cpp

  void Accept();

  std::function<void(int)> handler_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;  // runs the listener's accepts
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// Reads one request head and as much of the body as its Content-Length announces.
std::string ReadRequest(int fd);
void WriteAll(int fd, std::string_view bytes);

// A loopback port that nothing listens on at the moment of the call, and its "http://" address.
int ClosedPort();
std::string ClosedUrl();

}  // namespace vantrel::testing
