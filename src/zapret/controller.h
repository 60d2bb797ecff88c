// The bypass controller: the one object through which the application drives the bypass engine.
// It remembers the newest release seen, reports what is installed and what could be, installs a
// new release while keeping a running engine running, and starts, stops or takes over the engine
// of the installed build with a strategy that build has.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "zapret/download.h"
#include "zapret/install.h"
#include "zapret/release.h"
#include "zapret/runner.h"
#include "zapret/strategies.h"

namespace vantrel::zapret {

struct Status {
  std::string Installed;  // version of the current install; "" when none can be read
  std::string Latest;     // version of the newest release seen; "" before the first successful Refresh
  bool UpdateAvailable = false;   // both known and Latest is newer
  bool InstallAvailable = false;  // nothing installed and a release known
  bool Running = false;
  std::string Strategy;                 // the last strategy started or adopted
  std::vector<zapret::Strategy> Strategies;  // of the current install
  std::string Notes;                    // release notes of Latest

  bool operator==(const Status&) const = default;
};

// What an update did. Both are set when the new build was installed but its engine did not start.
struct UpdateResult {
  std::optional<Installed> installed;  // the new install
  base::Error error;
};

// Asked right before an update starts the engine it stopped again; false leaves it stopped.
using RestartCheck = std::function<bool()>;

// Errors of the checker, the store and the runner come back unchanged. Status reads the store
// each time, so a build removed or changed behind the controller's back shows at once.
class Controller {
 public:
  Controller(Store store, Checker checker, RunnerOptions runner = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Its Strategy is the running engine's, or while the engine is stopped the one that Start with
  // `chosen` would run.
  zapret::Status Status(const std::string& chosen) const;
  // Looks for the newest release; a failure keeps the one seen before.
  base::Result<Release> Refresh(const base::Context& ctx);
  // Installs the newest release (looking for it first when none was seen). An engine that was
  // running is stopped for the install and started again on the new build with the same strategy
  // (or its recommended one); when the install fails, it is started again on the old build. Either
  // restart happens only when `mayRestart` (absent: always) still allows it.
  UpdateResult Update(const base::Context& ctx, const ProgressFunc& progress, const RestartCheck& mayRestart = {});
  // Starts the engine of the installed build with `strategy` ("" or unknown: the recommended one).
  base::Error Start(const std::string& strategy);
  base::Error Stop();
  bool Running() const;
  // Takes over an engine of the installed build left running earlier, as running `strategy`
  // (chosen as for Start).
  bool Adopt(const std::string& strategy);

 private:
  Release latest() const;
  base::Error startIn(const std::string& dir, const std::string& strategy);

  const Store store_;
  Runner runner_;
  const Checker checker_;
  mutable std::mutex mu_;
  Release latest_;  // guarded by mu_
};

// The controller start-up makes, with a runner of the default options.
std::unique_ptr<Controller> NewController(Store store, Checker checker);

// Internal, open for tests: the strategy a start asked for `wanted` runs in `dir`: `wanted` when
// `dir` has it (spelled as its file is), else the default strategy of `dir`, else `wanted` (whose
// start then fails as unknown).
std::string pickStrategy(const std::string& dir, const std::string& wanted);

}  // namespace vantrel::zapret
