// The bypass controller: the one object through which the application drives the bypass engine.
// It remembers the newest release seen, reports what is installed and what could be, installs a
// new release while keeping a running engine running, and starts, stops or takes over the engine
// of the installed build with a strategy that build has.
#pragma once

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

// Errors of the checker, the store and the runner come back unchanged.
//
// Status answers from memory: the installed build it reports is the one the store showed at the
// last Update, Start or Adopt (or at the first Status before any of them). A build changed behind
// the controller's back is seen at the next of those.
class Controller {
 public:
  Controller(Store store, Checker checker, RunnerOptions runner = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  zapret::Status Status() const;
  // Looks for the newest release; a failure keeps the one seen before.
  base::Result<Release> Refresh(const base::Context& ctx);
  // Installs the newest release (looking for it first when none was seen). An engine that was
  // running is stopped for the install and started again on the new build with the same strategy
  // (or its recommended one); when the install fails, it is started again on the old build.
  UpdateResult Update(const base::Context& ctx, const ProgressFunc& progress);
  // Starts the engine of the installed build with `strategy` ("" or unknown: the recommended one).
  base::Error Start(const std::string& strategy);
  base::Error Stop();
  bool Running() const;
  // Takes over an engine of the installed build left running earlier, as running `strategy`
  // (chosen as for Start).
  bool Adopt(const std::string& strategy);

 private:
  // What Status reports of the installed build.
  struct InstalledView {
    std::string version;  // "" when none
    std::vector<zapret::Strategy> strategies;
  };

  Release latest() const;
  UpdateResult install(const base::Context& ctx, const ProgressFunc& progress);
  base::Error startIn(const std::string& dir, const std::string& strategy);
  static InstalledView viewOf(const base::Result<Installed>& current);
  // Reads the store and remembers what Status is to report of it.
  base::Result<Installed> readInstalled();
  void remember(const base::Result<Installed>& current);
  InstalledView installedView() const;

  const Store store_;
  Runner runner_;
  const Checker checker_;
  mutable std::mutex mu_;
  Release latest_;                                  // guarded by mu_
  mutable std::optional<InstalledView> installed_;  // guarded by mu_; none before the first read
};

// The controller start-up makes, with a runner of the default options.
std::unique_ptr<Controller> NewController(Store store, Checker checker);

// Internal, open for tests: `wanted` when `dir` has it, else the default strategy of `dir`, else
// `wanted` (whose start then fails as unknown).
std::string pickStrategy(const std::string& dir, const std::string& wanted);

}  // namespace vantrel::zapret
