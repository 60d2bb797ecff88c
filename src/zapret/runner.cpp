/*
 * Starts a strategy file through the interpreter and then judges success by the process list, not
 * by the script's exit alone. Start, Stop, Running and Adopt all go through enginePIDs, which
 * picks out the engine processes of a folder afresh on every call. The runner remembers just a
 * folder and a strategy name, and the mutex guards those two and is not held while processes are
 * listed, started or ended.
 */
#include "zapret/runner.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "zapret/errors.h"
#include "zapret/strategies.h"

namespace vantrel::zapret {
namespace {

namespace fs = std::filesystem;
using base::Error;

// A process with no image path, or with one that cannot be resolved, cannot be placed in a folder
// and so does not count. The cheap name check comes first and spares most processes the path work.
bool IsEngine(const ProcessEntry& process, const std::string& folder_prefix) {
  if (base::ToLower(process.name) != kEngineName || process.image.empty()) return false;
  auto image = ComparablePath(process.image);
  return image.ok() && image->starts_with(folder_prefix);
}

}  // namespace

base::Result<std::vector<base::ProcessId>> enginePIDs(const std::string& dir) {
  auto folder = ComparablePath(dir);
  if (!folder.ok()) return folder.error();
  auto processes = ListProcesses();
  if (!processes.ok()) return Error::Errorf("zapret: не удалось перечислить процессы: %w", {processes.error()});
  // The closing separator keeps sibling folders apart: "/zapret/1.9.3/" is no prefix of
  // "/zapret/1.9.3-old/bin/winws.exe".
  const std::string prefix = *folder + static_cast<char>(fs::path::preferred_separator);
  std::vector<base::ProcessId> pids;
  for (const ProcessEntry& process : *processes) {
    if (IsEngine(process, prefix)) pids.push_back(process.pid);
  }
  return pids;
}

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {}

Error Runner::Start(const std::string& dir, const std::string& id) {
  // The strategy is looked up before anything is stopped, so an unknown id leaves a running engine
  // alone.
  const auto strategy = FindStrategy(dir, id);
  if (!strategy) return Error::Errorf("%w: %s", {kErrStrategyNotFound, id});
  std::error_code code;
  if (!fs::exists(strategy->path, code)) return Error::Errorf("%w: файла нет на диске", {kErrStrategyNotFound});
  if (Error err = Stop()) return err;
  // An engine of this folder that nobody adopted would fight the new one over the same traffic.
  if (Error err = StopIn(dir)) return err;

  const ScriptRun run = RunScript({.interpreter = options_.interpreter,
                                   .file = strategy->path,
                                   .dir = dir,
                                   .environment = {std::string(kNoUpdateCheck)},
                                   .limit = options_.script_limit});
  const std::string last_line = base::LastLine(run.output);
  if (run.error) return Error::Errorf("zapret: стратегия не запустилась: %w: %s", {run.error, last_line});
  auto pids = awaitEngine(dir);
  if (!pids.ok()) return pids.error();
  if (pids->empty()) {
    return Error::Errorf("zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. %s",
                         {last_line});
  }
  // Recorded only once an engine has been seen; after a failed start both fields keep their former
  // values.
  std::lock_guard lock(mu_);
  dir_ = dir;
  strategy_ = strategy->ID;
  return {};
}

Error Runner::Stop() {
  const std::string folder = dir();
  return folder.empty() ? Error() : StopIn(folder);
}

Error Runner::StopIn(const std::string& dir) const {
  auto pids = enginePIDs(dir);
  if (!pids.ok()) return pids.error();
  std::vector<std::string> failures;
  // One process that will not end does not spare the others: the loop goes on and the failures are
  // reported together, as in "(41: …; 42: …)".
  for (base::ProcessId pid : *pids) {
    if (Error err = EndProcess(pid, options_.stop_wait)) failures.push_back(std::to_string(pid) + ": " + err.text());
  }
  if (failures.empty()) return {};
  return Error::Errorf("zapret: не удалось остановить движок (%s)", {base::Join(failures, "; ")});
}

bool Runner::Running() const {
  const std::string folder = dir();
  if (folder.empty()) return false;
  auto pids = enginePIDs(folder);
  // A process list that cannot be read counts as not running.
  return pids.ok() && !pids->empty();
}

std::string Runner::Strategy() const {
  std::lock_guard lock(mu_);
  return strategy_;
}

bool Runner::Adopt(const std::string& dir, const std::string& id) {
  // The id is stored as passed, without a check against the folder's strategy files. When no
  // engine is found the remembered state stays as it was.
  auto pids = enginePIDs(dir);
  if (!pids.ok() || pids->empty()) return false;
  std::lock_guard lock(mu_);
  dir_ = dir;
  strategy_ = id;
  return true;
}

base::Result<std::vector<base::ProcessId>> Runner::awaitEngine(const std::string& dir) const {
  const auto deadline = base::Clock::now() + options_.engine_wait;
  while (true) {
    auto pids = enginePIDs(dir);
    // Looks at least once, even with a wait of zero. Running out of time gives an empty list, not
    // an error, and Start turns that into its own message. The default 1 s and 20 ms allow about
    // 50 looks.
    if (!pids.ok() || !pids->empty() || base::Clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(options_.poll_interval);
  }
}

std::string Runner::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

}  // namespace vantrel::zapret
