/*
 * Opens a loopback socket on a port the system picks and tries again while browsers would refuse
 * that port. listenOnSafePort runs the loop over whatever opener it is given, and ListenLoopback
 * is the one that makes real sockets. Each opened listener is either returned, and then belongs to
 * the caller, or closed here.
 */
#include "ui/listen.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/error.h"

namespace vantrel::ui {
namespace {

// Sorted, for binary search.
constexpr std::array<int, 82> kRefusedPorts = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
    69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
    135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
    540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
    4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

// Must be read straight after the failing call, since a later socket call may overwrite the code.
int LastSocketError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

void CloseSocket(SocketHandle socket) {
#ifdef _WIN32
  closesocket(socket);
#else
  close(socket);
#endif
}

}  // namespace

bool browserWillRefuse(int port) {
  // Binary search needs sorted input; a port added out of order stops the build here instead of
  // being missed at run time.
  static_assert(std::is_sorted(kRefusedPorts.begin(), kRefusedPorts.end()));
  return std::binary_search(kRefusedPorts.begin(), kRefusedPorts.end(), port);
}

base::Result<Listener> ListenLoopback() {
  constexpr const char* kWhat = "listen tcp 127.0.0.1:0";
#ifdef _WIN32
  SocketHandle fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return base::SysErrorf(LastSocketError(), std::string(kWhat) + ": socket");
  // Another program must not take over the port while it is ours.
  BOOL exclusive = TRUE;
  setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  // Close-on-exec keeps programs started by this process from inheriting the socket and holding
  // the port open.
  SocketHandle fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SysErrorf(LastSocketError(), std::string(kWhat) + ": socket");
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved before the close, which may set an error code of its own.
    int code = LastSocketError();
    CloseSocket(fd);
    return base::SysErrorf(code, std::string(kWhat) + ": bind");
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int code = LastSocketError();
    CloseSocket(fd);
    return base::SysErrorf(code, std::string(kWhat) + ": listen");
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Binding to port 0 left the choice to the system, so the actual port has to be asked for.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    int code = LastSocketError();
    CloseSocket(fd);
    return base::SysErrorf(code, std::string(kWhat) + ": getsockname");
  }
  Listener listener;
  listener.socket = fd;
  // For another address family `tcp` stays false, which listenOnSafePort treats as a failure.
  if (bound.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    listener.tcp = true;
    listener.host = text;
    listener.port = ntohs(in->sin_port);
  }
  return listener;
}

void CloseListener(Listener& listener) {
  if (listener.socket != kNoSocket) CloseSocket(listener.socket);
  listener.socket = kNoSocket;
}

// If the opener yields ports 6000, 6666 and then 50000, the first two are held in `refused`, the
// third passes, both held ones are closed and 50000 is returned.
base::Result<Listener> listenOnSafePort(const ListenFunc& listen) {
  std::vector<Listener> refused;
  auto closeRefused = [&refused] {
    for (Listener& held : refused) CloseListener(held);
  };
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    base::Result<Listener> opened = listen();
    if (!opened.ok()) {
      closeRefused();
      return base::Error::Errorf("ui: не удалось занять локальный порт: %w", {opened.error()});
    }
    Listener listener = std::move(opened).value();
    if (!listener.tcp) {
      // This listener is not in `refused` yet, so closeRefused alone would leak its socket.
      CloseListener(listener);
      closeRefused();
      return base::Error::New("ui: неожиданный тип локального адреса");
    }
    if (!browserWillRefuse(listener.port)) {
      closeRefused();
      return listener;
    }
    // Kept open until the function returns; the destructor of Listener closes nothing, hence the
    // closeRefused call before every return.
    refused.push_back(std::move(listener));
  }
  closeRefused();
  return base::Error::New("ui: не удалось получить порт, по которому окно откроет страницу");
}

}  // namespace vantrel::ui
