// The parts of the process facility that every system shares.
#include "base/process.h"
#include "base/process_output.h"

#include <string_view>

#include "base/text.h"
#include "base/time.h"

namespace vantrel::base {

// Walks backwards past blank lines, so "a\nb \n\n" gives "b"; output with nothing but white space
// gives "". The result is a copy because the view points into the local `lines`.
std::string LastLine(std::string_view output) {
  const std::vector<std::string> lines = Split(output, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

// Keeps only the last kKept bytes. The cut counts bytes, so the kept text may start in the middle
// of a line.
void CollectedOutput::Append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  text_.append(bytes);
  if (text_.size() > kKept) text_.erase(0, text_.size() - kKept);
}

void CollectedOutput::MarkEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
  ended_cv_.notify_all();
}

// Returns at once if the end was already marked, and false when `patience` runs out first. The
// wait releases the lock, so Append can go on meanwhile.
bool CollectedOutput::AwaitEnd(Duration patience) {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, patience, [this] { return ended_; });
}

std::string CollectedOutput::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::string ChildProcess::LastLine() const { return base::LastLine(Output()); }

Result<RunResult> RunToEnd(const std::string& program, const std::vector<std::string>& args, Duration timeout,
                           const ChildOptions& options) {
  auto child = ChildProcess::Start(program, args, options);
  if (!child.ok()) return child.error();
  auto status = (*child)->Wait(timeout);
  // No status within `timeout` counts as failure: the child is terminated before the error is
  // returned.
  if (!status) {
    (*child)->Terminate(Duration::zero());
    return Error::Errorf("process: программа %q не завершилась за %s", {program, FormatDuration(timeout)});
  }
  return RunResult{*status, (*child)->LastLine()};
}

}  // namespace vantrel::base
