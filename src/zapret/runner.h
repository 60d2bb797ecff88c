// Runs the bypass engine of an install folder through its strategy files, finds it, stops it and
// takes it over. The runner holds no process: the engine lives apart from the client, and whether
// it runs is always a fresh look at the process list (processes.h), so a later runner can adopt it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "zapret/processes.h"

namespace vantrel::zapret {

// The engine's executable; a process counts as the engine of a folder when it has this name
// (ignoring letter case) and its image lies inside that folder.
inline constexpr std::string_view kEngineName = "winws.exe";
// Added to a strategy file's environment: the build must not look for updates of its own.
inline constexpr std::string_view kNoUpdateCheck = "NO_UPDATE_CHECK=1";

struct RunnerOptions {
  std::string interpreter = kDefaultInterpreter;
  // A strategy file returns as soon as the engine is started; an interpreter still running then
  // is ended, with everything it started.
  base::Duration script_limit = std::chrono::seconds(30);
  // How long the started engine may take to show in the process list once the interpreter ended
  // (a background start may still be under way).
  base::Duration engine_wait = std::chrono::seconds(1);
  base::Duration poll_interval = std::chrono::milliseconds(20);
  base::Duration stop_wait = std::chrono::seconds(5);  // for each ended engine process to be gone
};

class Runner {
 public:
  explicit Runner(RunnerOptions options = {});
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the strategy `id` (any letter case) of the install folder `dir`, after stopping the
  // engine of the previous folder and any engine already running in `dir`.
  base::Error Start(const std::string& dir, const std::string& id);
  // Stops the engine of the folder last started or adopted.
  base::Error Stop();
  // Stops every engine process of `dir`, including those in its sub-folders.
  base::Error StopIn(const std::string& dir) const;
  // Whether an engine of the folder last started or adopted runs now.
  bool Running() const;
  // The strategy last started or adopted; kept after a stop.
  std::string Strategy() const;
  // Takes over an engine of `dir` started earlier (by another runner or another run of the client)
  // as running `id`; false when none runs there.
  bool Adopt(const std::string& dir, const std::string& id);

 private:
  base::Result<std::vector<base::ProcessId>> awaitEngine(const std::string& dir) const;
  std::string dir() const;

  const RunnerOptions options_;
  mutable std::mutex mu_;
  std::string dir_;       // guarded by mu_; "" until the first successful Start or Adopt
  std::string strategy_;  // guarded by mu_
};

// Internal, open for tests: the engine processes of `dir`, in the process list's order.
base::Result<std::vector<base::ProcessId>> enginePIDs(const std::string& dir);

}  // namespace vantrel::zapret
