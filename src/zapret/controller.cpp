#include "zapret/controller.h"

#include <utility>

#include "base/log.h"
#include "zapret/version.h"

namespace vantrel::zapret {

using base::Error;

Controller::Controller(Store store, Checker checker, RunnerOptions runner)
    : store_(std::move(store)), runner_(std::move(runner)), checker_(std::move(checker)) {}

std::unique_ptr<Controller> NewController(Store store, Checker checker) {
  return std::make_unique<Controller>(std::move(store), std::move(checker));
}

std::string pickStrategy(const std::string& dir, const std::string& wanted) {
  if (!wanted.empty() && FindStrategy(dir, wanted)) return wanted;
  std::string fallback = DefaultStrategy(dir);
  return fallback.empty() ? wanted : fallback;
}

zapret::Status Controller::Status() const {
  zapret::Status status;
  status.Running = runner_.Running();
  status.Strategy = runner_.Strategy();
  InstalledView installed = installedView();
  status.Installed = std::move(installed.version);
  status.Strategies = std::move(installed.strategies);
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

UpdateResult Controller::Update(const base::Context& ctx, const ProgressFunc& progress) {
  UpdateResult result = install(ctx, progress);
  // Whatever happened, the store now has the word on what is installed.
  remember(store_.Current());
  return result;
}

UpdateResult Controller::install(const base::Context& ctx, const ProgressFunc& progress) {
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

  base::Result<Installed> installed = store_.Install(ctx, progress, release);
  if (!installed.ok()) {
    if (wasRunning && previous.ok()) {
      // The install error is the caller's answer; a failed restart only shows as a stopped engine.
      if (Error err = startIn(previous->Dir, strategy)) {
        base::log::Printf("zapret: движок прежней версии не запустился снова: %s", {err.text()});
      }
    }
    return {std::nullopt, installed.error()};
  }
  if (!wasRunning) return {std::move(*installed), {}};
  Error restarted = startIn(installed->Dir, strategy);
  return {std::move(*installed), restarted};
}

Error Controller::Start(const std::string& strategy) {
  const base::Result<Installed> current = readInstalled();
  if (!current.ok()) return current.error();
  return startIn(current->Dir, strategy);
}

Error Controller::Stop() { return runner_.Stop(); }

bool Controller::Running() const { return runner_.Running(); }

bool Controller::Adopt(const std::string& strategy) {
  const base::Result<Installed> current = readInstalled();
  return current.ok() && runner_.Adopt(current->Dir, pickStrategy(current->Dir, strategy));
}

Release Controller::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

Controller::InstalledView Controller::viewOf(const base::Result<Installed>& current) {
  if (!current.ok()) return {};
  return {current->Version, Strategies(current->Dir)};
}

base::Result<Installed> Controller::readInstalled() {
  base::Result<Installed> current = store_.Current();
  remember(current);
  return current;
}

void Controller::remember(const base::Result<Installed>& current) {
  InstalledView view = viewOf(current);
  std::lock_guard lock(mu_);
  installed_ = std::move(view);
}

Controller::InstalledView Controller::installedView() const {
  {
    std::lock_guard lock(mu_);
    if (installed_) return *installed_;
  }
  // The first look goes to the disk, outside the lock.
  InstalledView view = viewOf(store_.Current());
  std::lock_guard lock(mu_);
  // A read by Update, Start or Adopt meanwhile is at least as new.
  if (!installed_) installed_ = std::move(view);
  return *installed_;
}

Error Controller::startIn(const std::string& dir, const std::string& strategy) {
  return runner_.Start(dir, pickStrategy(dir, strategy));
}

}  // namespace vantrel::zapret
