// Test helpers for the runner and the controller: install folders with the engine stand-in
// (tools/bypass-standin) and strategy files that start it the way a real one does.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "zapret/runner.h"
#include "zapret/test_folder.h"

namespace vantrel::zapret::testing {

// The built stand-in, named as the real engine.
std::string StandinPath();
// Its bytes, for release archives.
std::string StandinBytes();

// Runner options for tests: every wait in milliseconds, the interpreter's limit generous.
RunnerOptions FastRunnerOptions();

// A strategy file that starts its folder's bin/winws.exe in the background with `args` and
// returns, as the release's strategy files do.
std::string StartsEngine(const std::string& args = "--wf-tcp=80,443 --wf-udp=443");

// A fresh folder whose path holds a space. On destruction it ends every engine under it (engines
// outlive their runner by design), then removes it.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& path() const { return path_; }
  // path()/relative
  std::string Path(std::string_view relative) const;

 private:
  TempFolder folder_;
  std::string path_;
};

// Lays out an install folder: bin/winws.exe (a copy of the stand-in), lists/ and each strategy
// file of `strategies` (file name, content).
void MakeInstall(const std::string& dir, const std::map<std::string, std::string>& strategies);

// Copies the stand-in to `path` (any name), making the folders on the way.
void CopyStandin(const std::string& path);

// The engine processes of `dir` (failing the test when they cannot be listed).
std::vector<base::ProcessId> EnginesIn(const std::string& dir);

// Polls `condition` until it holds (true) or `limit` passes (false).
bool Eventually(const std::function<bool()>& condition, base::Duration limit = std::chrono::seconds(10));

}  // namespace vantrel::zapret::testing
