// The runner on Windows: strategy files run through cmd.exe and start the engine stand-in in the
// background, as a release's files start the real engine.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "zapret/runner.h"

namespace vantrel::zapret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How a release's strategy file starts the engine: in the background, from its own folder.
const std::string kStartsEngine = "start \"\" /b \"%~dp0bin\\winws.exe\" --wf-tcp=80,443 --wf-udp=443\r\n";

RunnerOptions FastRunnerOptions() {
  RunnerOptions options;
  options.script_limit = 20s;
  options.engine_wait = 2s;  // cmd's background start takes a moment under Wine
  options.poll_interval = 5ms;
  return options;
}

void CopyStandin(const std::string& path) {
  std::error_code code;
  fs::create_directories(fs::path(path).parent_path(), code);
  ASSERT_FALSE(code) << code.message();
  fs::copy_file(fs::absolute(BYPASS_STANDIN), path, fs::copy_options::overwrite_existing, code);
  ASSERT_FALSE(code) << "copy to " << path << ": " << code.message();
}

std::vector<base::ProcessId> EnginesIn(const std::string& dir) {
  auto pids = enginePIDs(dir);
  EXPECT_TRUE(pids.ok()) << pids.error().text();
  return pids.ok() ? *pids : std::vector<base::ProcessId>{};
}

// Polls `condition` until it holds (true) or `limit` passes (false).
bool Eventually(const std::function<bool()>& condition, base::Duration limit = 10s) {
  const auto deadline = base::Clock::now() + limit;
  while (!condition()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool InAnyJob(base::ProcessId pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  BOOL in_job = FALSE;
  EXPECT_TRUE(process != nullptr && ::IsProcessInJob(process, nullptr, &in_job));
  if (process != nullptr) ::CloseHandle(process);
  return in_job != FALSE;
}

class RunnerWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyStandin(install_ + "\\bin\\winws.exe");
    Strategy("general", kStartsEngine);
  }

  // Ends every engine under the sandbox (engines outlive their runner by design), then removes it.
  ~RunnerWindowsTest() override {
    if (base::Error err = Runner().StopIn(sandbox_)) ADD_FAILURE() << "engines left running: " << err.text();
    std::error_code ignored;
    fs::remove_all(sandbox_, ignored);
  }

  void Strategy(const std::string& id, const std::string& lines) {
    ASSERT_FALSE(base::WriteFileAtomic(install_ + "\\" + id + ".bat", "@echo off\r\n" + lines, 0600));
  }

  const std::string sandbox_ =
      (fs::temp_directory_path() / ("zapret runner (" + base::HexLower(base::RandomBytes(6)) + ")")).string();
  const std::string install_ = sandbox_ + "\\zapret\\1.9.3";
  Runner runner_{FastRunnerOptions()};
};

TEST_F(RunnerWindowsTest, StartFindsTheEngineOfTheFolderOnlyAndStopEndsIt) {
  // A winws.exe of a folder whose name starts like the install's is not the install's engine.
  const std::string outsider_image = sandbox_ + "\\zapret\\1.9.3-old\\bin\\winws.exe";
  CopyStandin(outsider_image);
  auto outsider = base::ChildProcess::Start(outsider_image, {});
  ASSERT_TRUE(outsider.ok()) << outsider.error().text();

  ASSERT_EQ(runner_.Start(install_, "GENERAL").text(), "");
  EXPECT_TRUE(runner_.Running());
  EXPECT_EQ(runner_.Strategy(), "general");
  const std::vector<base::ProcessId> engines = EnginesIn(install_);
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_NE(engines.front(), (*outsider)->pid());
  // Not tied to the client: a later run of the client takes it over.
  EXPECT_FALSE(InAnyJob(engines.front()));

  ASSERT_EQ(runner_.Stop().text(), "");
  EXPECT_TRUE(EnginesIn(install_).empty());
  EXPECT_FALSE(base::ProcessRunning(engines.front()));
  EXPECT_FALSE(runner_.Running());
  EXPECT_FALSE((*outsider)->Exited().has_value());
}

TEST_F(RunnerWindowsTest, AdoptTakesOverARunningEngine) {
  Runner later(FastRunnerOptions());
  EXPECT_FALSE(later.Adopt(install_, "general"));  // nothing runs there yet

  ASSERT_EQ(runner_.Start(install_, "general").text(), "");
  ASSERT_TRUE(later.Adopt(install_, "General"));
  EXPECT_TRUE(later.Running());
  EXPECT_EQ(later.Strategy(), "General");
  ASSERT_EQ(later.Stop().text(), "");
  EXPECT_FALSE(runner_.Running());
}

TEST_F(RunnerWindowsTest, FailedStarts) {
  struct Case {
    std::string id;
    std::string lines;
    std::string text;
  };
  const Case cases[] = {
      {"fails", "echo starting\r\necho NO_UPDATE_CHECK=%NO_UPDATE_CHECK% in %CD% 1>&2\r\necho.\r\nexit /b 3\r\n",
       "zapret: стратегия не запустилась: код выхода 3: NO_UPDATE_CHECK=1 in " + install_},
      {"quiet", "echo Access is denied.\r\n",
       "zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. Access is denied."},
      {"dies", "\"%~dp0bin\\winws.exe\" --standin-exit=2\r\necho engine gone\r\nexit /b 0\r\n",
       "zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. engine gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Strategy(c.id, c.lines);
    RunnerOptions options = FastRunnerOptions();
    options.engine_wait = 200ms;
    Runner runner(options);
    EXPECT_EQ(runner.Start(install_, c.id).text(), c.text);
    EXPECT_FALSE(runner.Running());
    EXPECT_EQ(runner.Strategy(), "");
  }
}

// An interpreter that never returns is ended after the limit, with the engine it had started.
TEST_F(RunnerWindowsTest, InterpreterThatNeverEnds) {
  Strategy("stuck", kStartsEngine + "echo waiting\r\n\"%~dp0bin\\winws.exe\"\r\n");
  RunnerOptions options = FastRunnerOptions();
  options.script_limit = 1s;
  Runner runner(options);
  EXPECT_EQ(runner.Start(install_, "stuck").text(),
            "zapret: стратегия не запустилась: командный интерпретатор не завершился за 1s: waiting");
  EXPECT_TRUE(Eventually([&] { return EnginesIn(install_).empty(); }));
  EXPECT_FALSE(runner.Running());
}

}  // namespace
}  // namespace vantrel::zapret
