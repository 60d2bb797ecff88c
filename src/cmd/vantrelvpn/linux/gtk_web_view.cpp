#include "cmd/vantrelvpn/linux/gtk_web_view.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/system.h"
#include "base/time.h"
#include "cmd/vantrelvpn/linux/window_protocol.h"
#include "cmd/vantrelvpn/main_loop.h"
#include "winsys/linux/fd.h"

namespace vantrel::cmd {
namespace {

namespace protocol = window_protocol;
namespace verb = window_protocol::verb;
using base::Clock;
using base::Duration;
using winsys::UniqueFd;

constexpr size_t kReadChunk = 64 * 1024;

base::Result<std::string> ProgramPath(const GtkWebViewTimings& timings) {
  if (!timings.program.empty()) return timings.program;
  auto self = base::RunningExecutable();
  if (!self.ok()) return base::Error::Errorf("окно: не найден путь к программе окна: %w", {self.error()});
  return base::JoinPath(base::DirName(*self), protocol::kProgramName);
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// A fresh owner-only folder with the socket the window program connects to. Both go once the
// program has connected: nobody else needs to find them.
class SocketFolder {
 public:
  static base::Result<std::unique_ptr<SocketFolder>> Make() {
    std::string folder = "/tmp/vantrelvpn-window-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return base::SysErrorf(errno, "mkdtemp " + folder);
    return std::unique_ptr<SocketFolder>(new SocketFolder(std::move(folder)));
  }
  ~SocketFolder() {
    ::unlink(socket_.c_str());
    ::rmdir(folder_.c_str());
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;

  const std::string& socket() const { return socket_; }

  base::Result<UniqueFd> Listen() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);  // fits: the folder name is short
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return base::SysErrorf(errno, "socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return base::SysErrorf(errno, "bind " + socket_);
    }
    if (::listen(listener.get(), 1) != 0) return base::SysErrorf(errno, "listen " + socket_);
    return listener;
  }

 private:
  explicit SocketFolder(std::string folder) : folder_(std::move(folder)), socket_(folder_ + "/socket") {}

  const std::string folder_;
  const std::string socket_;
};

// The window program ended (or dropped the connection) before the window was up: its own words,
// which already begin with "окно: " when they come from the program itself.
base::Error EndedEarly(base::ChildProcess& program, Duration patience) {
  const std::optional<base::ExitStatus> status = program.Wait(patience);
  const std::string how = status ? status->Text() : "связь прервана";
  std::string line = program.LastLine();
  if (line.empty()) return base::Error::Errorf("окно: программа окна завершилась, не показав окно (%s)", {how});
  if (!line.starts_with("окно: ")) line = "окно: " + line;
  return base::Error::New(line + " (" + how + ")");
}

// A connection from the window program itself: this user, the process just started.
bool FromProgram(int connection, base::ProcessId program) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid() &&
         peer.pid == program;
}

// Waits for the program's connection; its end (seen through a process descriptor) or the deadline
// stops the wait.
base::Result<UniqueFd> AwaitConnection(int listener, base::ChildProcess& program, Clock::time_point deadline,
                                       const GtkWebViewTimings& timings) {
  // Debian's C library declares pidfd_open without C linkage for C++; the system call is the same.
  // On failure (-1) poll skips the entry and only the deadline ends the wait.
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(program.pid()), 0)));
  while (true) {
    pollfd watched[2] = {{listener, POLLIN, 0}, {ended.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::SysErrorf(errno, "poll");
    if (watched[1].revents != 0) return EndedEarly(program, timings.close_grace);
    if (ready == 0) {
      return base::Error::Errorf("окно: программа окна не ответила за %s", {base::FormatDuration(timings.ready)});
    }
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection && FromProgram(connection.get(), program.pid())) return connection;
  }
}

// The program's side of the connection, line by line.
class LineReader {
 public:
  explicit LineReader(int socket) : socket_(socket) {}

  struct Read {
    std::optional<std::string> line{};  // nothing: the connection ended, or the deadline passed
    bool timed_out = false;
  };

  Read Next(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::string chunk(kReadChunk, '\0');
    while (true) {
      if (auto line = buffer_.Next()) return {.line = std::move(line)};
      if (deadline) {
        pollfd watched{socket_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, MillisecondsUntil(*deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return {.timed_out = true};
      }
      const ssize_t got = ::recv(socket_, chunk.data(), chunk.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      buffer_.Append(std::string_view(chunk.data(), static_cast<size_t>(got)));
    }
  }

 private:
  const int socket_;
  protocol::LineBuffer buffer_;
};

// The window's X11 id from the program's "ready".
base::Result<uintptr_t> AwaitReady(LineReader& reader, base::ChildProcess& program, Clock::time_point deadline,
                                   const GtkWebViewTimings& timings) {
  while (true) {
    LineReader::Read read = reader.Next(deadline);
    if (read.timed_out) {
      return base::Error::Errorf("окно: программа окна не показала окно за %s", {base::FormatDuration(timings.ready)});
    }
    if (!read.line) return EndedEarly(program, timings.close_grace);
    const protocol::Message message = protocol::Parse(*read.line);
    if (message.verb != verb::kReady) continue;
    auto id = message.fields.size() == 1 ? protocol::Number(message.fields[0]) : std::nullopt;
    if (!id || *id < 0) return base::Error::Errorf("окно: непонятный ответ программы окна: %q", {*read.line});
    return static_cast<uintptr_t>(*id);
  }
}

class GtkWebView final : public WebView {
 public:
  GtkWebView(std::unique_ptr<base::ChildProcess> program, UniqueFd connection, LineReader reader, uintptr_t window,
             GtkWebViewTimings timings)
      : timings_(std::move(timings)),
        program_(std::move(program)),
        connection_(std::move(connection)),
        window_(window),
        reader_([this, lines = std::move(reader)]() mutable { ReadEvents(lines); }) {}

  ~GtkWebView() override {
    CloseWindow();
    std::optional<base::ExitStatus> status = program_->Wait(timings_.close_grace);
    if (!status) status = program_->Terminate(timings_.close_grace);
    if (status->Success()) {
      base::log::Printf("окно: программа окна завершилась: %s", {status->Text()});
    } else {
      base::log::Printf("окно: программа окна завершилась: %s: %s", {status->Text(), program_->LastLine()});
    }
    ::shutdown(connection_.get(), SHUT_RDWR);
    reader_.join();
  }

  uintptr_t Window() const override { return window_; }

  void Navigate(const std::string& url) override { Send(protocol::Line(verb::kNavigate, {protocol::Hex(url)})); }
  void Run() override { loop_.Run(); }
  void Terminate() override { loop_.Quit(); }
  void ShowFront() override { Send(protocol::Line(verb::kShow)); }
  void Hide() override { Send(protocol::Line(verb::kHide)); }
  void StyleFrame() override { Send(protocol::Line(verb::kStyle)); }

  base::Error SetIcon(std::string_view png) override {
    const std::string request = NextRequest();
    return Request(request, protocol::Line(verb::kIcon, {request, protocol::Hex(png)}));
  }
  base::Error MakeFixed() override {
    const std::string request = NextRequest();
    return Request(request, protocol::Line(verb::kFixed, {request}));
  }
  base::Error SetClientSize(int width, int height) override {
    const std::string request = NextRequest();
    return Request(request,
                   protocol::Line(verb::kSize, {request, std::to_string(width), std::to_string(height)}));
  }

  void OnClose(std::function<bool()> keep) override { keep_on_close_ = std::move(keep); }
  void Dispatch(std::function<void()> fn) override { loop_.Post(std::move(fn)); }

 private:
  // The reader thread: answers go to the request waiting for them, events to the main loop. The
  // connection's end is the program's end: whatever waits is told, and Run returns.
  void ReadEvents(LineReader& lines) {
    while (std::optional<std::string> line = lines.Next().line) {
      protocol::Message message = protocol::Parse(*line);
      if (message.verb == verb::kOk || message.verb == verb::kError) {
        TakeAnswer(message);
      } else if (message.verb == verb::kCloseRequest) {
        loop_.Post([this] { OnCloseButton(); });
      } else if (message.verb == verb::kGone) {
        loop_.Post([this] { loop_.Quit(); });
      }
    }
    {
      std::lock_guard lock(mu_);
      disconnected_ = true;
    }
    answered_.notify_all();
    loop_.Post([this] { loop_.Quit(); });
  }

  // An answer that comes after its request gave up is dropped.
  void TakeAnswer(const protocol::Message& message) {
    if (message.fields.empty()) return;
    base::Error err;
    if (message.verb == verb::kError) {
      auto text = message.fields.size() == 2 ? protocol::Unhex(message.fields[1]) : std::nullopt;
      err = base::Error::New(text ? *text : "окно: программа окна не объяснила ошибку");
    }
    {
      std::lock_guard lock(mu_);
      if (message.fields.front() != awaited_) return;
      answer_ = std::move(err);
    }
    answered_.notify_all();
  }

  // Main thread: the person pressed the close button.
  void OnCloseButton() {
    if (keep_on_close_ && keep_on_close_()) return Hide();
    CloseWindow();
    loop_.Quit();
  }

  void CloseWindow() {
    if (close_sent_) return;
    close_sent_ = true;
    Send(protocol::Line(verb::kClose));
  }

  std::string NextRequest() { return std::to_string(++last_request_); }

  // Main thread: sends the request and waits for its answer.
  base::Error Request(const std::string& request, const std::string& line) {
    {
      std::lock_guard lock(mu_);
      awaited_ = request;
      answer_.reset();
    }
    base::Error err = Send(line);
    std::unique_lock lock(mu_);
    if (!err) {
      answered_.wait_for(lock, timings_.answer, [&] { return answer_.has_value() || disconnected_; });
      if (answer_) {
        err = std::move(*answer_);
      } else if (disconnected_) {
        err = base::Error::New("окно: программа окна завершилась");
      } else {
        err = base::Error::Errorf("окно: программа окна не ответила за %s", {base::FormatDuration(timings_.answer)});
      }
    }
    awaited_.clear();
    answer_.reset();
    return err;
  }

  // Main thread. A program that has ended cannot be told anything; the reader sees the end.
  base::Error Send(const std::string& line) {
    if (base::Error err = protocol::SendAll(connection_.get(), line)) {
      return base::Error::Errorf("окно: команда не передана программе окна: %w", {err});
    }
    return {};
  }

  const GtkWebViewTimings timings_;
  const std::unique_ptr<base::ChildProcess> program_;
  const UniqueFd connection_;
  const uintptr_t window_;
  MainLoop loop_;

  // Main thread only.
  std::function<bool()> keep_on_close_;
  bool close_sent_ = false;
  uint64_t last_request_ = 0;

  std::mutex mu_;
  std::condition_variable answered_;
  std::string awaited_;                // mu_: the number of the request waiting for its answer, or ""
  std::optional<base::Error> answer_;  // mu_: its answer, once it came
  bool disconnected_ = false;          // mu_

  std::thread reader_;  // last: it uses everything above
};

}  // namespace

base::Result<std::unique_ptr<WebView>> NewGtkWebView(const WebViewOptions& options, GtkWebViewTimings timings) {
  auto program_path = ProgramPath(timings);
  if (!program_path.ok()) return program_path.error();
  auto folder = SocketFolder::Make();
  if (!folder.ok()) return base::Error::Errorf("окно: %w", {folder.error()});
  auto listener = (*folder)->Listen();
  if (!listener.ok()) return base::Error::Errorf("окно: %w", {listener.error()});

  const Clock::time_point deadline = Clock::now() + timings.ready;
  base::ChildOptions child_options;
  child_options.environment = {std::string(protocol::kSocketVariable) + "=" + (*folder)->socket()};
  auto program = base::ChildProcess::Start(*program_path, {}, child_options);
  if (!program.ok()) return base::Error::Errorf("окно: программа окна не запущена: %w", {program.error()});

  auto connection = AwaitConnection(listener->get(), **program, deadline, timings);
  folder->reset();
  if (!connection.ok()) return connection.error();
  struct timeval send_limit {};
  const auto answer_us = std::chrono::duration_cast<std::chrono::microseconds>(timings.answer).count();
  send_limit.tv_sec = static_cast<time_t>(answer_us / 1000000);
  send_limit.tv_usec = static_cast<suseconds_t>(answer_us % 1000000);
  ::setsockopt(connection->get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));

  if (base::Error err = protocol::SendAll(connection->get(), protocol::OpenLine(options))) {
    return EndedEarly(**program, timings.close_grace);
  }
  LineReader reader(connection->get());
  auto window = AwaitReady(reader, **program, deadline, timings);
  if (!window.ok()) return window.error();
  return std::unique_ptr<WebView>(
      new GtkWebView(std::move(*program), std::move(*connection), std::move(reader), *window, std::move(timings)));
}

}  // namespace vantrel::cmd
