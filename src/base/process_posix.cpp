// The process facility on Linux.
//
// A child gets SIGTERM from the kernel when the client dies, however it dies (PR_SET_PDEATHSIG,
// with a check for a client that died before the child could ask for it). The kernel sends that
// signal when the *thread* that forked ends, so every child is forked by one thread that lives as
// long as the process, never by the short-lived task that asked for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "base/process_output.h"

extern char** environ;

namespace vantrel::base {
namespace {


// The one thread that forks every child: it never ends, so a child's parent-death signal comes
// only when the whole process dies.
class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Spawner* const spawner = new Spawner;
    return *spawner;
  }

  template <class Fn>
  auto Run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

ExitStatus StatusOf(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::kExited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::kSignaled, WTERMSIG(status)};
  return {};
}

Error StartFailed(Error cause) { return Error::Errorf("process: не удалось запустить программу: %w", {cause}); }

struct Forked {
  pid_t pid = -1;
  int output_fd = -1;
  int exec_errno = 0;
  bool chdir_failed = false;  // exec_errno is the failure of the change to the working folder
  Error error;
};

// What the child reports through the exec pipe when it cannot become the program.
struct ChildFailure {
  int stage = 0;  // kStageChdir or kStageExec
  int code = 0;   // errno
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The client's environment with `additions` on top, in "NAME=value" form.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const bool replaced = std::any_of(additions.begin(), additions.end(),
                                      [&](const std::string& added) { return NameOf(added) == NameOf(text); });
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), additions.begin(), additions.end());
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& storage) {
  std::vector<char*> pointers;
  for (std::string& entry : storage) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs on the spawner thread. Between fork and exec the child only makes async-signal-safe calls.
Forked ForkExec(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
  std::vector<std::string> arg_storage = {program};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(arg_storage);
  std::vector<std::string> env_storage = ChildEnvironment(options.environment);
  std::vector<char*> envp = Pointers(env_storage);
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  Forked out;
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    out.error = SysErrorf(errno, "pipe");
    return out;
  }
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    out.error = SysErrorf(errno, "pipe");
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return out;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child. Ends with the client, even if the client died a moment ago.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // Its own process group: a terminal's Ctrl+C reaches the client, which stops its children in order.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &fallback, nullptr);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(output_pipe[1], STDOUT_FILENO);
    ::dup2(output_pipe[1], STDERR_FILENO);
    const unsigned keep = static_cast<unsigned>(exec_pipe[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ChildFailure failure;
    if (working_dir != nullptr && ::chdir(working_dir) != 0) {
      failure = {kStageChdir, errno};
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      failure = {kStageExec, errno};
    }
    while (::write(exec_pipe[1], &failure, sizeof(failure)) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }

  const int fork_errno = errno;
  ::close(exec_pipe[1]);
  ::close(output_pipe[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(exec_pipe[0]);
    ::close(output_pipe[0]);
    out.error = SysErrorf(fork_errno, "fork/exec " + program);
    return out;
  }
  // Nothing to read means exec succeeded (the pipe closed with it).
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  out.pid = pid;
  out.output_fd = output_pipe[0];
  if (got == static_cast<ssize_t>(sizeof(failure))) {
    out.exec_errno = failure.code;
    out.chdir_failed = failure.stage == kStageChdir;
  }
  return out;
}

}  // namespace

struct ChildProcess::Impl {
  Impl(pid_t child, int output_fd, const ChildOptions& options) : pid(child), output_grace(options.output_grace) {
    stop_reader = ::eventfd(0, EFD_CLOEXEC);
    // Readable once the child ends, so a wait wakes at the end rather than at its next look.
    // Kernels before 5.3 have none; waits then look every `poll_every`.
    exit_notice = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    reader = std::thread([this, output_fd, echo = options.echo_output ? STDERR_FILENO : -1] { ReadOutput(output_fd, echo); });
  }

  ~Impl() {
    if (!Exited()) {
      ::kill(pid, SIGKILL);
      Wait(std::chrono::hours(1), std::chrono::milliseconds(10));
    }
    FinishOutput();
    if (stop_reader >= 0) ::close(stop_reader);
    if (exit_notice >= 0) ::close(exit_notice);
  }

  void ReadOutput(int fd, int echo_fd) {
    char buffer[4096];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_reader, POLLIN, 0}};
      if (::poll(fds, stop_reader >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents == 0 && fds[1].revents != 0) break;
      ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (echo_fd >= 0) Echo(echo_fd, std::string_view(buffer, static_cast<size_t>(n)));
      output.Append(std::string_view(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
    output.MarkEnded();
  }

  static void Echo(int fd, std::string_view rest) {
    while (!rest.empty()) {
      ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }

  // After the end: the reader drains what is left and stops at EOF; a grandchild still holding the
  // pipe open keeps it at most `output_grace`, after which the reader takes what is already in the
  // pipe and stops.
  void FinishOutput() {
    if (!reader.joinable()) return;
    output.AwaitEnd(output_grace);
    uint64_t one = 1;
    while (::write(stop_reader, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    reader.join();
  }

  std::optional<ExitStatus> Exited() {
    if (status) return status;
    int raw = 0;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      status = StatusOf(raw);
    } else if (got < 0 && errno == ECHILD) {
      status = ExitStatus{};  // reaped elsewhere (SIGCHLD ignored)
    } else {
      return std::nullopt;
    }
    FinishOutput();  // so that Output() holds everything it printed
    return status;
  }

  std::optional<ExitStatus> Wait(Duration timeout, Duration poll_every) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      if (auto ended = Exited()) return ended;
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      const Duration left = deadline - now;
      if (exit_notice < 0) {
        std::this_thread::sleep_for(std::min<Duration>(poll_every, left));
        continue;
      }
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd notice{exit_notice, POLLIN, 0};
      ::poll(&notice, 1, static_cast<int>(std::min<decltype(left_ms)>(left_ms, INT_MAX)));
    }
  }

  const pid_t pid;
  const Duration output_grace;
  std::optional<ExitStatus> status;  // set once reaped
  int stop_reader = -1;              // eventfd that ends the output reader
  int exit_notice = -1;              // pidfd of the child, -1 without kernel support
  std::thread reader;
  CollectedOutput output;
};

ProcessId CurrentProcessId() { return ::getpid(); }

bool ProcessRunning(ProcessId pid) {
  // 0 and negative ids name process groups, not a process.
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ExitStatus::Text() const {
  switch (kind) {
    case Kind::kExited:
      return "код выхода " + std::to_string(code);
    case Kind::kSignaled: {
      const char* name = ::sigabbrev_np(code);
      return "сигнал " + (name != nullptr ? "SIG" + std::string(name) : std::to_string(code));
    }
    case Kind::kUnknown:
      break;
  }
  return "код выхода неизвестен";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                          const ChildOptions& options) {
  Forked forked = Spawner::Get().Run([&] { return ForkExec(program, args, options); });
  if (forked.error) return StartFailed(forked.error);
  if (forked.exec_errno != 0) {
    ::close(forked.output_fd);
    int raw = 0;
    while (::waitpid(forked.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    const std::string what = forked.chdir_failed ? "chdir " + options.working_dir : "fork/exec " + program;
    return StartFailed(SysErrorf(forked.exec_errno, what));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::make_unique<Impl>(forked.pid, forked.output_fd, options)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

ProcessId ChildProcess::pid() const { return impl_->pid; }

std::optional<ExitStatus> ChildProcess::Exited() { return impl_->Exited(); }

std::optional<ExitStatus> ChildProcess::Wait(Duration timeout, Duration poll) { return impl_->Wait(timeout, poll); }

ExitStatus ChildProcess::Terminate(Duration grace) {
  if (auto ended = Exited()) return *ended;
  ::kill(impl_->pid, SIGTERM);
  if (auto ended = Wait(grace)) return *ended;
  ::kill(impl_->pid, SIGKILL);
  return Wait(std::chrono::hours(1)).value_or(ExitStatus{ExitStatus::Kind::kSignaled, SIGKILL});
}

std::string ChildProcess::Output() const {
  return impl_->output.Text();
}

}  // namespace vantrel::base
