// The real App behind the real control server, for the browser tests of the bypass panel: a
// signed-in account on a loopback backend, a bypass controller that installs from a loopback
// release server and runs the engine stand-in, everything on disk inside one temporary folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/test_backend.h"
#include "app/app.h"
#include "base/process.h"
#include "base/result.h"
#include "base/tasks.h"
#include "store/store.h"
#include "ui/app_core.h"
#include "ui/server.h"
#include "zapret/controller.h"
#include "zapret/test_engine.h"
#include "zapret/test_release_server.h"

namespace vantrel::ui {

// A bypass engine process as the system lists it.
struct EngineProcess {
  base::ProcessId pid = 0;
  std::string image;              // full path of its executable
  std::vector<std::string> args;  // its arguments, without the program name
};

class AppRig {
 public:
  // Builds everything, signs the App in and starts its watchers, as start-up does.
  static base::Result<std::unique_ptr<AppRig>> Start();
  // Stop.
  ~AppRig();
  AppRig(const AppRig&) = delete;
  AppRig& operator=(const AppRig&) = delete;

  // The page's address.
  const std::string& PageURL() const { return server_->URL(); }

  // From now on downloads go out in pieces of `pieceSize` bytes with `pause` after each.
  void PaceDownloads(base::Duration pause, size_t pieceSize);
  // Publishes the release `version`; with `sizeKnown` false the listing gives its size as 0, so
  // that a paced download (which announces no length) has no known size.
  void PublishRelease(const std::string& version, bool sizeKnown);

  // The engine processes under the install root.
  base::Result<std::vector<EngineProcess>> Engines() const;
  // The settings record as written to disk (state.json).
  base::Result<std::string> SettingsRecord() const;
  // The install record of the bypass store (installed.json); none before the first install.
  base::Result<std::optional<std::string>> InstallRecord() const;

  // The orderly end of a run: the control server closes, the App's watchers end, App::Shutdown
  // stops the engine. Fails when an engine is still running afterwards (the folder's removal ends
  // it all the same). Idempotent.
  base::Error Stop();

 private:
  AppRig() = default;
  base::Error build();
  void answerSignedInAccount();
  std::string releaseArchive(const std::string& version) const;
  std::string installRoot() const;

  // Destroyed last: ends every engine under it, then removes the folder.
  zapret::testing::Sandbox folder_;
  api::testing::Backend backend_;
  zapret::testing::ReleaseServer releases_;
  std::string engineBytes_;
  std::shared_ptr<store::Store> settings_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<AppCore> core_;
  std::unique_ptr<Server> server_;
  // The App's own watchers (policy, bypass releases), cancelled at Stop.
  base::TaskGroup watchers_;
  bool stopped_ = false;
};

}  // namespace vantrel::ui
