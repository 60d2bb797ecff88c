#include "zapret/controller.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "zapret/version.h"

namespace vantrel::zapret {

using base::Error;

namespace {

// pickStrategy over the strategies of a build, as Strategies lists them.
std::string strategyToRun(const std::vector<Strategy>& strategies, const std::string& wanted) {
  if (!wanted.empty()) {
    if (std::optional<Strategy> found = FindStrategy(strategies, wanted)) return found->ID;
  }
  std::string fallback = DefaultStrategy(strategies);
  return fallback.empty() ? wanted : fallback;
}

}  // namespace

Controller::Controller(Store store, Checker checker, RunnerOptions runner)
    : store_(std::move(store)), runner_(std::move(runner)), checker_(std::move(checker)) {}

std::unique_ptr<Controller> NewController(Store store, Checker checker) {
  return std::make_unique<Controller>(std::move(store), std::move(checker));
}

std::string pickStrategy(const std::string& dir, const std::string& wanted) {
  return strategyToRun(Strategies(dir), wanted);
}

zapret::Status Controller::Status(const std::string& chosen) const {
  zapret::Status status;
  status.Running = runner_.Running();
  if (const base::Result<Installed> current = store_.Current(); current.ok()) {
    status.Installed = current->Version;
    status.Strategies = Strategies(current->Dir);
  }
  status.Strategy = status.Running ? runner_.Strategy() : strategyToRun(status.Strategies, chosen);
  const Release newest = latest();
  status.Latest = newest.Version;
  status.Notes = newest.Notes;
  status.UpdateAvailable =
      !status.Installed.empty() && !status.Latest.empty() && compareVersions(status.Latest, status.Installed) > 0;
  status.InstallAvailable = status.Installed.empty() && !status.Latest.empty();
  return status;
}

base::Result<Release> Controller::Refresh(const base::Context& ctx) {
  base::Result<Release> release = checker_.Latest(ctx);
  if (release.ok()) {
    std::lock_guard lock(mu_);
    latest_ = *release;
  }
  return release;
}

UpdateResult Controller::Update(const base::Context& ctx, const ProgressFunc& progress,
                                const RestartCheck& mayRestart) {
  Release release = latest();
  if (release.Version.empty()) {
    base::Result<Release> refreshed = Refresh(ctx);
    if (!refreshed.ok()) return {std::nullopt, refreshed.error()};
    release = std::move(*refreshed);
  }
  const bool wasRunning = runner_.Running();
  const std::string strategy = runner_.Strategy();
  const base::Result<Installed> previous = store_.Current();
  if (Error err = runner_.Stop()) return {std::nullopt, err};
  // The install may take minutes; whether the engine is still wanted is asked at its end.
  const auto restart = [&] { return wasRunning && (!mayRestart || mayRestart()); };

  base::Result<Installed> installed = store_.Install(ctx, progress, release);
  if (!installed.ok()) {
    if (previous.ok() && restart()) {
      // The install error is the caller's answer; a failed restart only shows as a stopped engine.
      if (Error err = startIn(previous->Dir, strategy)) {
        base::log::Printf("zapret: движок прежней версии не запустился снова: %s", {err.text()});
      }
    }
    return {std::nullopt, installed.error()};
  }
  if (!restart()) return {std::move(*installed), {}};
  Error restarted = startIn(installed->Dir, strategy);
  return {std::move(*installed), restarted};
}

Error Controller::Start(const std::string& strategy) {
  const base::Result<Installed> current = store_.Current();
  if (!current.ok()) return current.error();
  return startIn(current->Dir, strategy);
}

Error Controller::Stop() { return runner_.Stop(); }

bool Controller::Running() const { return runner_.Running(); }

bool Controller::Adopt(const std::string& strategy) {
  const base::Result<Installed> current = store_.Current();
  return current.ok() && runner_.Adopt(current->Dir, pickStrategy(current->Dir, strategy));
}

Release Controller::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

Error Controller::startIn(const std::string& dir, const std::string& strategy) {
  return runner_.Start(dir, pickStrategy(dir, strategy));
}

}  // namespace vantrel::zapret
