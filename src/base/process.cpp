// The parts of the process facility that every system shares.
#include "base/process.h"

#include <string_view>

#include "base/text.h"

namespace vantrel::base {

std::string ChildProcess::LastLine() const {
  const std::vector<std::string> lines = Split(Output(), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::string FormatLimit(Duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Result<RunResult> RunToEnd(const std::string& program, const std::vector<std::string>& args, Duration timeout,
                           const ChildOptions& options) {
  auto child = ChildProcess::Start(program, args, options);
  if (!child.ok()) return child.error();
  auto status = (*child)->Wait(timeout);
  if (!status) {
    (*child)->Terminate(Duration::zero());
    return Error::Errorf("process: программа %q не завершилась за %s", {program, FormatLimit(timeout)});
  }
  return RunResult{*status, (*child)->LastLine()};
}

}  // namespace vantrel::base
