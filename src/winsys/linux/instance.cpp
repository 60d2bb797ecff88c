// One instance per user session: an advisory lock on a file in the user's runtime folder decides
// which start is the first (the kernel drops it with the process, so a killed instance never
// blocks the next start), and the first listens on a UNIX socket beside it, where every
// connection of a later start is a request to show the window.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "winsys/linux/fd.h"
#include "winsys/linux/instance.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

constexpr std::string_view kFallbackFolderPrefix = "/tmp/vantrelvpn-";
constexpr int kPendingRequests = 16;

struct InstanceFiles {
  std::string lock;
  std::string socket;
};

// The instance name as a file name: letters, digits, ".", "-" and "_" stay, anything else is "_".
std::string FileStem(std::string_view name) {
  std::string stem;
  for (char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    stem += safe ? c : '_';
  }
  return stem;
}

base::Result<InstanceFiles> FilesOf(std::string_view name) {
  auto folder = instanceFolder();
  if (!folder.ok()) return folder.error();
  const std::string stem = FileStem(name);
  return InstanceFiles{base::JoinPath(*folder, stem + ".lock"), base::JoinPath(*folder, stem + ".sock")};
}

base::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return base::Error::Errorf("winsys: путь к сокету %q длиннее, чем позволяет система", {path});
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The socket of show requests at `path`, in place of one a dead instance left behind.
base::Result<UniqueFd> ListenAt(const std::string& path) {
  auto address = SocketAddress(path);
  if (!address.ok()) return address.error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErrorf(errno, "remove " + path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return base::SysErrorf(errno, "socket " + path);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return base::SysErrorf(errno, "bind " + path);
  }
  if (::listen(listener.get(), kPendingRequests) != 0) return base::SysErrorf(errno, "listen " + path);
  return listener;
}

// A connection counts as a request when it comes from a process of this user.
bool AcceptRequest(int listener) {
  UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return false;
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

// The taken instance. It keeps itself alive until Release() or the end of the process, whatever
// becomes of the InstanceLock, as a held handle would; its listening thread keeps it too, so that
// a show callback may give it up.
class TakenInstance : public std::enable_shared_from_this<TakenInstance> {
 public:
  TakenInstance(UniqueFd lock, UniqueFd listener, std::string socket_path, std::function<void()> show)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        show_(std::move(show)),
        wake_(::eventfd(0, EFD_CLOEXEC)) {}

  void Hold() {
    self_ = shared_from_this();
    if (listener_ && wake_) thread_ = std::thread([self = shared_from_this()] { self->Listen(); });
  }

  void Release() {
    std::call_once(released_, [this] {
      const uint64_t one = 1;
      while (::write(wake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
      }
      if (thread_.joinable()) {
        // A show callback that gives the instance up cannot wait for its own thread.
        if (thread_.get_id() == std::this_thread::get_id()) {
          thread_.detach();
        } else {
          thread_.join();
        }
      }
      // The socket goes first, while the lock still keeps a next instance from making its own.
      if (listener_) ::unlink(socket_path_.c_str());
      lock_.reset();
      self_.reset();  // the caller holds another reference
    });
  }

 private:
  void Listen() {
    while (true) {
      pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents != 0 || (ready[0].revents & (POLLERR | POLLNVAL)) != 0) return;
      if (AcceptRequest(listener_.get()) && show_) show_();
    }
  }

  UniqueFd lock_;
  UniqueFd listener_;
  const std::string socket_path_;
  const std::function<void()> show_;
  UniqueFd wake_;
  std::thread thread_;
  std::once_flag released_;
  std::shared_ptr<TakenInstance> self_;
};

InstanceLock Second() { return InstanceLock{.first = false}; }

}  // namespace

base::Error ensurePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir applied the umask, which may have taken the owner's own rights.
    if (::chmod(path.c_str(), 0700) != 0) return base::SysErrorf(errno, "chmod " + path);
    return {};
  }
  if (errno != EEXIST) return base::SysErrorf(errno, "mkdir " + path);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return base::SysErrorf(errno, "lstat " + path);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return base::Error::Errorf("winsys: папка %q чужая или открыта другим пользователям", {path});
  }
  return {};
}

base::Result<std::string> instanceFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime);
  }
  std::string fallback = std::string(kFallbackFolderPrefix) + std::to_string(::geteuid());
  if (base::Error err = ensurePrivateFolder(fallback)) return err;
  return fallback;
}

InstanceLock SingleInstance(std::string_view name, std::function<void()> showWindow) {
  auto files = FilesOf(name);
  if (!files.ok()) {
    base::log::Printf("winsys: не удалось занять единственный экземпляр: %v", {files.error()});
    return Second();
  }
  UniqueFd lock(::open(files->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    base::log::Printf("winsys: не удалось занять единственный экземпляр: %v",
                      {base::SysErrorf(errno, "open " + files->lock)});
    return Second();
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return Second();  // the first instance holds it

  // Without the socket this stays the first instance; a later start just cannot bring it forward.
  auto listener = ListenAt(files->socket);
  if (!listener.ok()) {
    base::log::Printf("winsys: повторный запуск не сможет показать окно: %v", {listener.error()});
  }
  auto taken = std::make_shared<TakenInstance>(std::move(lock), listener.ok() ? std::move(*listener) : UniqueFd(),
                                               files->socket, std::move(showWindow));
  taken->Hold();
  return InstanceLock{.first = true, .release = [taken] { taken->Release(); }};
}

void AskRunningInstanceToShowWindow(std::string_view name) {
  auto files = FilesOf(name);
  if (!files.ok()) return;
  auto address = SocketAddress(files->socket);
  if (!address.ok()) return;
  // Non-blocking: a full queue of requests drops this one rather than wait.
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) return;
  ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
}

}  // namespace vantrel::winsys
