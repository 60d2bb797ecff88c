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
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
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

// What the window program says on its own, delivered on its reader thread.
struct ProgramEvents {
  std::function<void()> close_request;  // the person pressed the close button
  std::function<void()> ended;          // the window is gone, or the program (its connection) ended
};

// One run of the window program: the process, its connection and the thread that reads it.
class WindowProgram {
 public:
  // Starts the program and waits until the window is up (see NewGtkWebView).
  static base::Result<std::unique_ptr<WindowProgram>> Start(const WebViewOptions& options,
                                                           const GtkWebViewTimings& timings, ProgramEvents events);

  WindowProgram(std::unique_ptr<base::ChildProcess> program, UniqueFd connection, LineReader reader,
                uintptr_t window, const GtkWebViewTimings& timings, ProgramEvents events)
      : timings_(timings),
        events_(std::move(events)),
        program_(std::move(program)),
        connection_(std::move(connection)),
        window_(window),
        reader_([this, lines = std::move(reader)]() mutable { ReadEvents(lines); }) {}

  // Closes the window, waits for the program to end (ends it after the grace) and logs how it ended.
  ~WindowProgram() {
    Close();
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
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  uintptr_t Window() const { return window_; }

  // A program that has ended cannot be told anything; the reader sees the end.
  base::Error Send(const std::string& line) {
    if (base::Error err = protocol::SendAll(connection_.get(), line)) {
      return base::Error::Errorf("окно: команда не передана программе окна: %w", {err});
    }
    return {};
  }

  // Sends a request, its number first among its fields, and waits for its answer.
  base::Error Request(std::string_view verb, std::initializer_list<std::string_view> fields) {
    const std::string request = std::to_string(++last_request_);
    std::string line = std::string(verb) + " " + request;
    for (std::string_view field : fields) {
      line += ' ';
      line += field;
    }
    line += '\n';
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

  void Close() {
    if (close_sent_) return;
    close_sent_ = true;
    (void)Send(protocol::Line(verb::kClose));
  }

 private:
  // The reader thread: answers go to the request waiting for them, events to the owner.
  void ReadEvents(LineReader& lines) {
    while (std::optional<std::string> line = lines.Next().line) {
      protocol::Message message = protocol::Parse(*line);
      if (message.verb == verb::kOk || message.verb == verb::kError) {
        TakeAnswer(message);
      } else if (message.verb == verb::kCloseRequest) {
        events_.close_request();
      } else if (message.verb == verb::kGone) {
        events_.ended();
      }
    }
    {
      std::lock_guard lock(mu_);
      disconnected_ = true;
    }
    answered_.notify_all();
    events_.ended();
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

  const GtkWebViewTimings timings_;
  const ProgramEvents events_;
  const std::unique_ptr<base::ChildProcess> program_;
  const UniqueFd connection_;
  const uintptr_t window_;

  // The owner's thread only.
  bool close_sent_ = false;
  uint64_t last_request_ = 0;

  std::mutex mu_;
  std::condition_variable answered_;
  std::string awaited_;                // mu_: the number of the request waiting for its answer, or ""
  std::optional<base::Error> answer_;  // mu_: its answer, once it came
  bool disconnected_ = false;          // mu_

  std::thread reader_;  // last: it uses everything above
};

base::Result<std::unique_ptr<WindowProgram>> WindowProgram::Start(const WebViewOptions& options,
                                                                 const GtkWebViewTimings& timings,
                                                                 ProgramEvents events) {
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
  return std::make_unique<WindowProgram>(std::move(*program), std::move(*connection), std::move(reader), *window,
                                         timings, std::move(events));
}

// The window as the client sees it: the window program of the moment, and what the client asked
// of the window, so that a program started again after a crash shows the same window.
class GtkWebView final : public WebView {
 public:
  GtkWebView(WebViewOptions options, GtkWebViewTimings timings)
      : options_(std::move(options)), timings_(std::move(timings)) {}

  // Main thread: starts the window program.
  base::Error Start() {
    const uint64_t generation = ++generation_;
    ProgramEvents events{
        .close_request = [this, generation] { OnMainThread(generation, [this] { OnCloseButton(); }); },
        .ended = [this, generation] { OnMainThread(generation, [this] { OnProgramEnded(); }); },
    };
    auto started = WindowProgram::Start(options_, timings_, std::move(events));
    if (!started.ok()) return started.error();
    program_ = std::move(*started);
    return {};
  }

  uintptr_t Window() const override { return program_ ? program_->Window() : 0; }

  void Navigate(const std::string& url) override {
    url_ = url;
    Send(protocol::Line(verb::kNavigate, {protocol::Hex(url)}));
  }
  void Run() override { loop_.Run(); }
  void Terminate() override { loop_.Quit(); }
  void ShowFront() override {
    if (!program_ && !StartAgain()) return;
    Send(protocol::Line(verb::kShow));
  }
  void Hide() override { Send(protocol::Line(verb::kHide)); }
  void StyleFrame() override {
    styled_ = true;
    Send(protocol::Line(verb::kStyle));
  }

  base::Error SetIcon(std::string_view png) override {
    icon_ = std::string(png);
    return Request(verb::kIcon, {protocol::Hex(png)});
  }
  base::Error MakeFixed() override {
    fixed_ = true;
    return Request(verb::kFixed, {});
  }
  base::Error SetClientSize(int width, int height) override {
    client_size_ = {width, height};
    return Request(verb::kSize, {std::to_string(width), std::to_string(height)});
  }

  void OnClose(std::function<bool()> keep) override { keep_on_close_ = std::move(keep); }
  void Dispatch(std::function<void()> fn) override { loop_.Post(std::move(fn)); }

 private:
  // Runs `fn` on the main thread, unless the program that asked for it has been replaced since.
  void OnMainThread(uint64_t generation, std::function<void()> fn) {
    loop_.Post([this, generation, fn = std::move(fn)] {
      if (generation == generation_ && program_) fn();
    });
  }

  // Main thread: the person pressed the close button.
  void OnCloseButton() {
    if (Kept()) return Hide();
    program_->Close();
    loop_.Quit();
  }

  // Main thread: the program ended on its own (a crash of the web engine, a lost display). With a
  // tray the client runs on and the window comes back when it is next asked for; without one
  // nothing could bring it back, and the run ends as if the window had been closed.
  void OnProgramEnded() {
    program_.reset();  // logs how it ended
    if (!Kept()) loop_.Quit();
  }

  bool Kept() const { return keep_on_close_ && keep_on_close_(); }

  // Main thread: a program that ended is started again, within the limit of restarts.
  bool StartAgain() {
    const Clock::time_point now = Clock::now();
    std::erase_if(restarts_, [&](Clock::time_point at) { return now - at >= timings_.restart_period; });
    if (std::ssize(restarts_) >= timings_.restart_limit) {
      base::log::Printf("окно: программа окна падает раз за разом (запусков снова за %s: %d) — окно откроется "
                        "не раньше чем через %s",
                        {base::FormatDuration(timings_.restart_period), std::ssize(restarts_),
                         base::FormatDuration(timings_.restart_period - (now - restarts_.front()))});
      return false;
    }
    restarts_.push_back(now);
    if (base::Error err = Start()) {
      base::log::Printf("окно: программа окна не запустилась снова: %s", {err.text()});
      return false;
    }
    base::log::Printf("окно: программа окна запущена снова, X11 %s", {std::to_string(program_->Window())});
    Redress();
    return true;
  }

  // The new window as the client dressed the old one, at the same page.
  void Redress() {
    if (icon_) LogFailure(Request(verb::kIcon, {protocol::Hex(*icon_)}));
    if (fixed_) LogFailure(Request(verb::kFixed, {}));
    if (client_size_) {
      const auto [width, height] = *client_size_;
      LogFailure(Request(verb::kSize, {std::to_string(width), std::to_string(height)}));
    }
    if (styled_) Send(protocol::Line(verb::kStyle));
    if (url_) Send(protocol::Line(verb::kNavigate, {protocol::Hex(*url_)}));
  }

  static void LogFailure(const base::Error& err) {
    if (err) base::log::Printf("окно: %s", {err.text()});
  }

  void Send(const std::string& line) {
    if (program_) (void)program_->Send(line);
  }
  base::Error Request(std::string_view verb, std::initializer_list<std::string_view> fields) {
    if (!program_) return base::Error::New("окно: программа окна завершилась");
    return program_->Request(verb, fields);
  }

  const WebViewOptions options_;
  const GtkWebViewTimings timings_;
  MainLoop loop_;

  // Main thread only.
  std::function<bool()> keep_on_close_;
  std::optional<std::string> url_;
  std::optional<std::string> icon_;
  bool fixed_ = false;
  std::optional<std::pair<int, int>> client_size_;
  bool styled_ = false;
  std::deque<Clock::time_point> restarts_;  // within the last restart period
  uint64_t generation_ = 0;                 // of the program of the moment
  std::unique_ptr<WindowProgram> program_;  // last: its reader posts to the loop above
};

}  // namespace

base::Result<std::unique_ptr<WebView>> NewGtkWebView(const WebViewOptions& options, GtkWebViewTimings timings) {
  auto view = std::make_unique<GtkWebView>(options, std::move(timings));
  if (base::Error err = view->Start()) return err;
  return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace vantrel::cmd
