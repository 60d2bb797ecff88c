// The loopback listener of the control server, on a port the web view agrees to open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "net/http_server.h"

namespace vantrel::ui {

using net::kNoSocket;
using net::SocketHandle;

// An open, listening socket and the address it listens on.
struct Listener {
  SocketHandle socket = kNoSocket;
  bool tcp = false;  // the address is a TCP address
  std::string host;  // as text, for example "127.0.0.1"
  int port = 0;
};

// Opens one listener; the server's port chooser. A test gives its own to see refused ports.
using ListenFunc = std::function<base::Result<Listener>()>;

// A TCP listener on 127.0.0.1 with a port the system picks.
base::Result<Listener> ListenLoopback();
// Closes the socket (nothing for kNoSocket) and marks the listener closed.
void CloseListener(Listener& listener);

// The ports browsers, the web view among them, refuse to connect to.
bool browserWillRefuse(int port);

inline constexpr int kListenAttempts = 24;

// Opens listeners until one has a port the web view will open. A refused one stays open while the
// next is opened, so the system cannot offer its port again; all of them are closed before the
// function returns. Fails after kListenAttempts refused ports in a row.
base::Result<Listener> listenOnSafePort(const ListenFunc& listen);

}  // namespace vantrel::ui
