// cpp-httplib's server over a listening socket that the control server opened itself, with a stop
// that never races the accept loop.
#pragma once

#include <httplib.h>

#include "ui/listen.h"

namespace vantrel::ui {

class HttpHost : public httplib::Server {
 public:
  // Serves on `socket` from the next listen_after_bind on; the caller keeps the socket and closes
  // it after the serving loop has ended.
  void Adopt(SocketHandle socket) { svr_sock_ = static_cast<socket_t>(socket); }

  // Ends the accept loop at once, whether it is waiting in accept or has not started yet. Here the
  // socket is only shut down (which wakes accept): closing it while the loop may still hold its
  // number could let the loop accept on a descriptor the system has handed out again. `listener`
  // is closed after the loop has ended.
  void StopAccepting(Listener& listener) {
    socket_t socket = svr_sock_.exchange(INVALID_SOCKET);
    if (socket == INVALID_SOCKET) return;
#ifdef _WIN32
    // Only closing the socket wakes accept here; Windows hands out socket handles far apart.
    closesocket(socket);
    listener.socket = kNoSocket;
#else
    (void)listener;
    shutdown(socket, SHUT_RDWR);
#endif
  }
};

}  // namespace vantrel::ui
