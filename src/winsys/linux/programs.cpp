#include "winsys/linux/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "winsys/linux/fd.h"

extern char** environ;

namespace vantrel::winsys {
namespace {

using base::ExitStatus;

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string SearchPath() {
  if (const char* path = std::getenv("PATH"); path != nullptr) return path;
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  std::string fallback(size, '\0');
  ::confstr(_CS_PATH, fallback.data(), size);
  fallback.resize(size > 0 ? size - 1 : 0);  // without the terminating NUL
  return fallback;
}

ExitStatus StatusOf(int raw) {
  if (WIFEXITED(raw)) return {ExitStatus::Kind::kExited, WEXITSTATUS(raw)};
  if (WIFSIGNALED(raw)) return {ExitStatus::Kind::kSignaled, WTERMSIG(raw)};
  return {};
}

// The spawn settings of a detached child; destroyed with this object.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on /dev/null but `errors` as standard error, `passed` as descriptor 3,
  // nothing else of ours; a session of its own, no blocked signals and default handling of every signal.
  int Prepare(int passed, int errors) {
    int code = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (code == 0) code = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int standard_error = errors >= 0 ? errors : STDOUT_FILENO;
    if (code == 0) code = ::posix_spawn_file_actions_adddup2(&actions_, standard_error, STDERR_FILENO);
    if (code == 0 && passed >= 0) code = ::posix_spawn_file_actions_adddup2(&actions_, passed, 3);
    if (code == 0) code = ::posix_spawn_file_actions_addclosefrom_np(&actions_, passed >= 0 ? 4 : 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (code == 0) code = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (code == 0) code = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (code == 0) {
      code = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return code;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// posix_spawn gives the child the calling thread's credentials, and a thread's capabilities are its
// own: a thread without the ambient set starts a child that has none of the capabilities an
// elevated client keeps for its engines.
int spawnWithoutCapabilities(const std::function<int()>& spawn) {
  int code = 0;
  std::thread([&] {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    code = spawn();
  }).join();
  return code;
}

}  // namespace

base::Result<std::string> RunningProgram() {
  std::error_code failure;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    return base::Error::Errorf("winsys: не удалось определить путь к программе: %w",
                               {base::SysErrorf(failure.value(), "readlink /proc/self/exe")});
  }
  return program.string();
}

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& folder : base::Split(SearchPath(), ":")) {
    if (folder.empty()) continue;
    std::string candidate = base::JoinPath(folder, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

base::Result<DetachedProcess> DetachedProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                     int passed, int errors) {
  auto failed = [&](int code) {
    return base::Error::Errorf("winsys: не удалось запустить программу: %w",
                               {base::SysErrorf(code, "fork/exec " + program)});
  };
  // Well above 3, so that moving them to 3 and 2 is a real duplication that drops the close-on-exec flag.
  UniqueFd high_passed, high_errors;
  for (auto [given, high] : {std::pair{passed, &high_passed}, std::pair{errors, &high_errors}}) {
    if (given < 0) continue;
    high->reset(::fcntl(given, F_DUPFD_CLOEXEC, 10));
    if (!*high) return failed(errno);
  }
  SpawnSetup setup;
  if (int code = setup.Prepare(high_passed.get(), high_errors.get())) return failed(code);

  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& entry : storage) argv.push_back(entry.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int code = spawnWithoutCapabilities([&] {
    return ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  });
  if (code != 0) return failed(code);
  return DetachedProcess(pid);
}

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::exchange(other.ended_, std::nullopt)) {}

DetachedProcess::~DetachedProcess() {
  if (pid_ < 0 || ended_) return;
  std::thread([pid = pid_] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<ExitStatus> DetachedProcess::WaitFor(base::Duration timeout) {
  // A process descriptor turns readable at the end; without one (an old kernel) the wait polls.
  UniqueFd ending(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  const auto deadline = base::Clock::now() + timeout;
  while (!Reaped()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{ending.get(), POLLIN, 0};
    const auto slice = ending ? left : std::min(left, std::chrono::milliseconds(10));
    ::poll(&ready, ending ? 1 : 0, static_cast<int>(std::min<int64_t>(slice.count(), INT32_MAX)));
  }
  return ended_;
}

bool DetachedProcess::Reaped() {
  if (ended_) return true;
  if (pid_ < 0) return false;
  int raw = 0;
  const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got == pid_) {
    ended_ = StatusOf(raw);
  } else if (got < 0 && errno == ECHILD) {
    ended_ = ExitStatus{};  // collected elsewhere: the outcome is lost
  }
  return ended_.has_value();
}

}  // namespace vantrel::winsys
