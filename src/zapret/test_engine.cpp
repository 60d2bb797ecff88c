/*
 * Sets up install folders whose strategy files start real engine processes, and watches those
 * processes. MakeInstall lays out a folder through CopyStandin and WriteTestFile; EnginesIn and
 * Eventually then observe what a strategy started. Sandbox ties processes to a folder's lifetime:
 * whatever still runs under it is stopped before the folder is deleted.
 */
#include "zapret/test_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/files.h"

namespace vantrel::zapret::testing {

namespace fs = std::filesystem;

std::string StandinPath() { return BYPASS_STANDIN; }

std::string StandinBytes() {
  auto bytes = base::ReadFile(StandinPath());
  // EXPECT rather than ASSERT, since ASSERT cannot leave a function that returns a value; after a
  // failure the caller gets "".
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? *bytes : "";
}

RunnerOptions FastRunnerOptions() {
  RunnerOptions options;
  options.script_limit = std::chrono::seconds(10);
  options.engine_wait = std::chrono::milliseconds(200);
  options.poll_interval = std::chrono::milliseconds(5);
  return options;
}

// The inner quotes keep a folder path with a space in one piece, and finding the engine through $0
// makes the script independent of the working directory. The "&" lets the script return while the
// engine runs on.
std::string StartsEngine(const std::string& args) { return "\"$(dirname \"$0\")/bin/winws.exe\" " + args + " &\n"; }

Sandbox::Sandbox() : path_(folder_.Path("engines here")) {
  std::error_code code;
  fs::create_directory(path_, code);
  if (code) ADD_FAILURE() << "mkdir " << path_ << ": " << code.message();
}

// This body runs before folder_ is destroyed, so the engines end while their files still exist. A
// new Runner is enough because StopIn is given the folder, not the runner that started them.
Sandbox::~Sandbox() {
  if (base::Error err = Runner().StopIn(path_)) ADD_FAILURE() << "engines left running: " << err.text();
}

std::string Sandbox::Path(std::string_view relative) const { return (fs::path(path_) / relative).string(); }

void CopyStandin(const std::string& path) {
  std::error_code code;
  fs::create_directories(fs::path(path).parent_path(), code);
  ASSERT_FALSE(code) << code.message();
  fs::copy_file(StandinPath(), path, fs::copy_options::overwrite_existing, code);
  ASSERT_FALSE(code) << "copy to " << path << ": " << code.message();
}

void MakeInstall(const std::string& dir, const std::map<std::string, std::string>& strategies) {
  // A failed ASSERT in CopyStandin returns from that function only, so the layout goes on with the
  // test already marked as failed.
  CopyStandin(base::JoinPath(dir, "bin/winws.exe"));
  WriteTestFile(base::JoinPath(dir, "lists/list-general.txt"), "example.com\n");
  for (const auto& [name, content] : strategies) WriteTestFile(base::JoinPath(dir, name), content);
}

std::vector<base::ProcessId> EnginesIn(const std::string& dir) {
  auto pids = enginePIDs(dir);
  EXPECT_TRUE(pids.ok()) << pids.error().text();
  return pids.ok() ? *pids : std::vector<base::ProcessId>{};
}

bool Eventually(const std::function<bool()>& condition, base::Duration limit) {
  const auto deadline = base::Clock::now() + limit;
  // The condition is tried before the clock is read, so even a zero limit gives it one chance.
  while (!condition()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantrel::zapret::testing
