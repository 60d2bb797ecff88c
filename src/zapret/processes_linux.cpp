// The runner's process layer on Linux: /proc for the process list, pidfds to end a process without
// hitting a reused id, and /bin/sh for strategy files.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/time.h"
#include "zapret/processes.h"

namespace vantrel::zapret {
namespace {

namespace fs = std::filesystem;
using base::Error;

// What the kernel appends to the image of a process whose file was removed or replaced; the
// process still belongs to the folder it was started from.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<base::ProcessId> PidOf(const fs::path& entry) {
  const std::string name = entry.filename().string();
  base::ProcessId pid = 0;
  auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (failed != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<ProcessEntry> EntryOf(const fs::path& proc_entry) {
  const auto pid = PidOf(proc_entry);
  if (!pid) return std::nullopt;
  std::error_code code;
  std::string image = fs::read_symlink(proc_entry / "exe", code).string();
  if (code || image.empty()) return std::nullopt;  // another user's process, a kernel thread or a zombie
  if (image.ends_with(kDeletedSuffix)) image.resize(image.size() - kDeletedSuffix.size());
  return ProcessEntry{*pid, fs::path(image).filename().string(), image};
}

int Milliseconds(base::Duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void WaitGone(int pidfd, base::Duration wait) {
  const auto deadline = base::Clock::now() + wait;
  pollfd gone = {pidfd, POLLIN, 0};
  while (::poll(&gone, 1, Milliseconds(deadline - base::Clock::now())) < 0 && errno == EINTR) {
  }
}

}  // namespace

const char* const kDefaultInterpreter = "/bin/sh";

base::Result<std::vector<ProcessEntry>> ListProcesses() {
  std::error_code code;
  fs::directory_iterator it("/proc", code);
  if (code) return base::SysErrorf(code.value(), "opendir /proc");
  std::vector<ProcessEntry> processes;
  for (fs::directory_iterator end; !code && it != end; it.increment(code)) {
    if (auto entry = EntryOf(it->path())) processes.push_back(std::move(*entry));
  }
  return processes;
}

base::Result<std::string> ComparablePath(const std::string& path) {
  std::error_code code;
  const fs::path absolute = fs::absolute(path, code);
  if (code) return base::SysErrorf(code.value(), "abs " + path);
  std::string resolved = fs::weakly_canonical(absolute, code).string();
  if (code) return base::SysErrorf(code.value(), "realpath " + path);
  while (resolved.size() > 1 && resolved.ends_with('/')) resolved.pop_back();
  return resolved;
}

Error EndProcess(base::ProcessId pid, base::Duration wait) {
  if (pid <= 0 || pid > INT_MAX) return {};  // names no process
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return errno == ESRCH ? Error() : base::SysErrorf(errno, "pidfd_open " + std::to_string(pid));
  Error err;
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
    WaitGone(pidfd, wait);
  } else if (errno != ESRCH) {
    err = base::SysErrorf(errno, "kill " + std::to_string(pid));
  }
  ::close(pidfd);
  return err;
}

ScriptRun RunScript(const ScriptCall& call) {
  base::ChildOptions options;
  options.environment = call.environment;
  options.working_dir = call.dir;
  // Everything the interpreter printed is in the pipe by the time it ends; only the engine, which
  // holds the pipe from then on, could add more.
  options.output_grace = base::Duration::zero();
  auto child = base::ChildProcess::Start(call.interpreter, {call.file}, options);
  if (!child.ok()) return {child.error(), ""};
  auto status = (*child)->Wait(call.limit);
  if (!status) {
    // The interpreter leads its own process group: end it with everything it started.
    ::kill(-static_cast<pid_t>((*child)->pid()), SIGKILL);
    (*child)->Terminate(base::Duration::zero());
    return {Error::Errorf("командный интерпретатор не завершился за %s", {base::FormatDuration(call.limit)}),
            (*child)->Output()};
  }
  if (!status->Success()) return {Error::New(status->Text()), (*child)->Output()};
  return {{}, (*child)->Output()};
}

}  // namespace vantrel::zapret
