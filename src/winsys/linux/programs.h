// The desktop's own programs that the platform layer hands work to (the privilege prompt, the
// opener, the dialogs): finding them on PATH, and starting those whose work outlives the client.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"

namespace vantrel::winsys {

// The running program's full path, or "winsys: не удалось определить путь к программе: %w".
base::Result<std::string> RunningProgram();

// The full path of the executable `name` in the first PATH folder that has one (the system's
// default path when PATH is not set); empty entries, which would mean the working folder, are skipped.
std::optional<std::string> FindProgram(std::string_view name);

// A program started to outlive the client: a browser opened through the opener, an elevated
// instance. It runs in a session of its own with its standard streams on /dev/null, default
// signal handling, none of the client's descriptors but those it is given, and none of the
// capabilities an elevated client holds for its engines.
class DetachedProcess {
 public:
  // `program` is a path, not looked up. `passed`, when not -1, becomes the child's descriptor 3;
  // `errors`, when not -1, its standard error.
  // A program that cannot be run gives "winsys: не удалось запустить программу: fork/exec PROGRAM: <reason>".
  static base::Result<DetachedProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                             int passed = -1, int errors = -1);
  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&&) = delete;
  // A child still running is left running; a thread of its own collects its end.
  ~DetachedProcess();

  // Waits up to `timeout` for the end: how it ended, or nothing while it still runs.
  std::optional<base::ExitStatus> WaitFor(base::Duration timeout);

 private:
  explicit DetachedProcess(pid_t pid) : pid_(pid) {}
  // Collects the end when it has come.
  bool Reaped();

  pid_t pid_ = -1;  // -1 once moved from
  std::optional<base::ExitStatus> ended_;
};

}  // namespace vantrel::winsys
