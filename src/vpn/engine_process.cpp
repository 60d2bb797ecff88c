/*
 * Starts child processes, collects their output and reports how they ended. ChildProcess::Start
 * has ForkExec run on the Spawner's thread, then wraps the child in an object with its own reader
 * thread, which fills output_ under output_mu_. Exited reaps the child and joins the reader, so
 * the output is settled by the time a status is returned; Wait, Terminate and RunToEnd build on
 * that. status_ has no lock, so calls that may reap the same child must not overlap.
 */
#include "vpn/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>

#include "base/text.h"

extern char** environ;

namespace vantrel::vpn {
namespace {

using base::Error;

constexpr size_t kOutputKept = 16 * 1024;

// The one thread that forks every child: it never ends, so a child's parent-death signal comes
// only when the whole process dies.
class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Spawner* const spawner = new Spawner;
    return *spawner;
  }

  // Runs `fn` on the spawner thread and blocks until its result, or the exception it threw, comes
  // back.
  template <class Fn>
  auto Run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      // A packaged_task cannot be copied into a std::function, so the job refers to the one on
      // this stack; the get() below keeps Run from returning before it has run.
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
        // Taken out under the lock but run after its release, so others can queue jobs meanwhile;
        // jobs still run one at a time, in order.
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

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A normal end with code 0 gives "exit status 0", the exact text RunToEnd compares against; a
// SIGKILL gives "signal: killed".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + LowerFirst(strsignal(WTERMSIG(status)));
  return "wait status " + std::to_string(status);
}

// With `error` set there is no child. With exec_errno set there is one that never became the
// program and still has to be reaped. Otherwise it is running, and output_fd belongs to the
// receiver.
struct Forked {
  pid_t pid = -1;
  int output_fd = -1;
  int exec_errno = 0;
  Error error;
};

// Runs on the spawner thread. Between fork and exec the child only makes async-signal-safe calls.
Forked ForkExec(const std::string& program, const std::vector<std::string>& args) {
  // Built before the fork, because allocating in the child could hang on a lock another thread
  // held at that moment. The vector is complete before pointers into its strings are taken, so
  // none of them moves.
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Forked out;
  int exec_pipe[2];
  // Close-on-exec is what reports success: a working exec closes the child's end and the parent
  // reads end of file.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    out.error = base::SysErrorf(errno, "pipe");
    return out;
  }
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    out.error = base::SysErrorf(errno, "pipe");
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
    // A parent that died before the prctl call sends no signal any more; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Its own process group: a terminal's Ctrl+C reaches the client, which stops the engine in order.
    ::setpgid(0, 0);
    // A blocked or ignored signal stays so across exec, so both are reset; otherwise the engine
    // might never react to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &fallback, nullptr);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(output_pipe[1], STDOUT_FILENO);
    ::dup2(output_pipe[1], STDERR_FILENO);
    // Everything above standard error is closed except the pipe that reports a failed exec. With
    // keep at 6, descriptors 3 to 5 go first, then 7 and up; with keep at 3 the first range would
    // be empty and is skipped.
    const unsigned keep = static_cast<unsigned>(exec_pipe[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), environ);
    int code = errno;
    while (::write(exec_pipe[1], &code, sizeof(code)) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }

  // Saved before the closes can overwrite errno. The parent's write ends have to go, or its reads
  // would never see end of file.
  const int fork_errno = errno;
  ::close(exec_pipe[1]);
  ::close(output_pipe[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(exec_pipe[0]);
    ::close(output_pipe[0]);
    out.error = Error::New("fork/exec " + program + ": " + LowerFirst(std::strerror(fork_errno)));
    return out;
  }
  // Nothing to read means exec succeeded (the pipe closed with it).
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_pipe[0], &code, sizeof(code));
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  out.pid = pid;
  out.output_fd = output_pipe[0];
  // A whole int arrives only when exec failed, and it is the child's errno.
  if (got == static_cast<ssize_t>(sizeof(code))) out.exec_errno = code;
  return out;
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& program,
                                                                const std::vector<std::string>& args, int echo_fd) {
  Forked forked = Spawner::Get().Run([&] { return ForkExec(program, args); });
  if (forked.error) return forked.error;
  if (forked.exec_errno != 0) {
    ::close(forked.output_fd);
    // The child has already left through _exit; waiting for it here avoids a zombie.
    int status = 0;
    while (::waitpid(forked.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::New("fork/exec " + program + ": " + LowerFirst(std::strerror(forked.exec_errno)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(forked.pid, forked.output_fd, echo_fd));
}

ChildProcess::ChildProcess(pid_t pid, int output_fd, int echo_fd) : pid_(pid) {
  // Made before the reader starts, since ReadOutput polls it from its first round.
  stop_reader_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this, output_fd, echo_fd] { ReadOutput(output_fd, echo_fd); });
}

ChildProcess::~ChildProcess() {
  // A child still alive is killed and reaped here, so none outlives its object.
  if (!Exited()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::hours(1));
  }
  FinishOutput();
  if (stop_reader_ >= 0) ::close(stop_reader_);
}

void ChildProcess::ReadOutput(int fd, int echo_fd) {
  char buffer[4096];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_reader_, POLLIN, 0}};
    if (::poll(fds, stop_reader_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal counts only when the pipe has nothing to offer, so output already written is
    // read first.
    if (fds[0].revents == 0 && fds[1].revents != 0) break;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (echo_fd >= 0) {
      std::string_view rest(buffer, static_cast<size_t>(n));
      while (!rest.empty()) {
        ssize_t written = ::write(echo_fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        // Ends only the echo of this chunk; the text is still kept below.
        if (written <= 0) break;
        rest.remove_prefix(static_cast<size_t>(written));
      }
    }
    std::lock_guard lock(output_mu_);
    output_.append(buffer, static_cast<size_t>(n));
    // Drops the oldest bytes: 16384 kept plus 4096 new loses the first 4096.
    if (output_.size() > kOutputKept) output_.erase(0, output_.size() - kOutputKept);
  }
  ::close(fd);
  std::lock_guard lock(output_mu_);
  reader_done_ = true;
  reader_done_cv_.notify_all();
}

// After the end: the reader drains what is left and stops at EOF; a grandchild still holding the
// pipe open keeps it at most a second.
void ChildProcess::FinishOutput() {
  // Already joined by an earlier call, so both Exited and the destructor can call this.
  if (!reader_.joinable()) return;
  {
    std::unique_lock lock(output_mu_);
    reader_done_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return reader_done_; });
  }
  // An eventfd takes exactly eight bytes per write, hence the type.
  uint64_t one = 1;
  while (::write(stop_reader_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  reader_.join();
}

std::optional<std::string> ChildProcess::Exited() {
  // Once reaped, the process id may be given to another process, so the stored status is returned
  // and waitpid is not called again.
  if (status_) return status_;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    status_ = DescribeStatus(status);
  } else if (got < 0 && errno == ECHILD) {
    status_ = "exit status unknown";  // reaped elsewhere (SIGCHLD ignored)
  } else {
    return std::nullopt;
  }
  FinishOutput();  // so that Output() holds everything it printed
  return status_;
}

std::optional<std::string> ChildProcess::Wait(base::Duration timeout, base::Duration poll) {
  const auto deadline = base::Clock::now() + timeout;
  while (true) {
    // Checked before the deadline, so even a zero timeout gets one look.
    if (auto status = Exited()) return status;
    if (base::Clock::now() >= deadline) return std::nullopt;
    // The last pause is cut to the time left: with 20 ms to go, a 50 ms poll sleeps 20.
    std::this_thread::sleep_for(std::min<base::Duration>(poll, deadline - base::Clock::now()));
  }
}

std::string ChildProcess::Terminate(base::Duration grace) {
  // No signal is sent after the child was reaped, since its id may by then name another process.
  if (auto status = Exited()) return *status;
  ::kill(pid_, SIGTERM);
  if (auto status = Wait(grace)) return *status;
  ::kill(pid_, SIGKILL);
  return Wait(std::chrono::hours(1)).value_or("signal: killed");
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(output_mu_);
  return output_;
}

std::string ChildProcess::LastLine() const {
  std::vector<std::string> lines = base::Split(Output(), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Blank lines at the end are skipped: "a", "b" and an empty line give "b".
    std::string_view line = base::TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

// 2000 ms reads "2s" and 1500 ms "1500ms"; fractions of a millisecond are cut off.
std::string FormatLimit(base::Duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

base::Result<RunResult> RunToEnd(const std::string& program, const std::vector<std::string>& args, base::Duration timeout,
                                 int echo_fd) {
  auto child = ChildProcess::Start(program, args, echo_fd);
  if (!child.ok()) return child.error();
  auto status = (*child)->Wait(timeout);
  // The zero grace means SIGTERM, one look, then SIGKILL.
  if (!status) {
    (*child)->Terminate(std::chrono::seconds(0));
    return Error::New(program + " did not finish within " + FormatLimit(timeout));
  }
  // LastLine is complete here, because Wait returns a status only after the reader has finished.
  return RunResult{*status == "exit status 0", *status, (*child)->LastLine()};
}

}  // namespace vantrel::vpn
