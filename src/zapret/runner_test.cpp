#include "zapret/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "zapret/errors.h"
#include "zapret/test_engine.h"

namespace vantrel::zapret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnginesIn;
using testing::Sandbox;
using testing::StartsEngine;

// Starts a copy of the stand-in at `path` directly, as a child of the test.
std::unique_ptr<base::ChildProcess> RunStandinAt(const std::string& path) {
  testing::CopyStandin(path);
  auto child = base::ChildProcess::Start(path, {"--wf-tcp=443"});
  EXPECT_TRUE(child.ok()) << child.error().text();
  return child.ok() ? std::move(*child) : nullptr;
}

// The sandbox is declared before the install path because that path is derived from it during
// construction. SetUp gives every test the same two strategies, "general" and "discord".
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeInstall(install_, {{"general.bat", StartsEngine()}, {"discord.bat", StartsEngine("--discord")}});
  }

  Sandbox sandbox_;
  const std::string install_ = sandbox_.Path("zapret/1.9.3");
  Runner runner_{testing::FastRunnerOptions()};
};

TEST_F(RunnerTest, StartFindsTheEngineAndStopEndsIt) {
  EXPECT_FALSE(runner_.Running());
  // Comparing the text with "" instead of testing the error for success makes a failure print the
  // actual message.
  ASSERT_EQ(runner_.Start(install_, "GENERAL").text(), "");
  EXPECT_TRUE(runner_.Running());
  EXPECT_EQ(runner_.Strategy(), "general");  // the file's own letter case
  EXPECT_EQ(EnginesIn(install_).size(), 1u);

  ASSERT_EQ(runner_.Stop().text(), "");
  EXPECT_TRUE(EnginesIn(install_).empty());
  EXPECT_FALSE(runner_.Running());
  EXPECT_EQ(runner_.Strategy(), "general");  // still names the last engine
  // An Error converts to true when something failed, so EXPECT_FALSE here means success: stopping
  // with no engine left is not an error.
  EXPECT_FALSE(runner_.Stop());              // nothing left to stop
}

TEST_F(RunnerTest, StartReplacesTheEngineOfThePreviousFolderAndOfItsOwn) {
  const std::string other = sandbox_.Path("zapret/2.0");
  testing::MakeInstall(other, {{"general.bat", StartsEngine()}, {"discord.bat", StartsEngine()}});
  ASSERT_EQ(runner_.Start(install_, "general").text(), "");
  // The runner remembers the first folder and stops its engine before it starts the one in the new
  // folder.
  ASSERT_EQ(runner_.Start(other, "general").text(), "");
  EXPECT_TRUE(EnginesIn(install_).empty());
  EXPECT_EQ(EnginesIn(other).size(), 1u);

  // An engine another runner left in the folder is ended too, so that two never share the traffic.
  const std::vector<base::ProcessId> earlier = EnginesIn(other);
  // A new runner knows no folder, so its Stop() does nothing. The earlier engine goes away only
  // because Start also clears the folder it is about to use.
  Runner second(testing::FastRunnerOptions());
  ASSERT_EQ(second.Start(other, "discord").text(), "");
  const std::vector<base::ProcessId> now = EnginesIn(other);
  ASSERT_EQ(now.size(), 1u);
  // Both lists hold one process, so a difference means that the engine was replaced and not left
  // running.
  EXPECT_NE(now, earlier);
  EXPECT_EQ(second.Strategy(), "discord");
}

TEST_F(RunnerTest, AdoptTakesOverAnEngineOfTheFolder) {
  Runner later(testing::FastRunnerOptions());
  // A refused adoption must leave no trace, which is why Running and Strategy are checked after
  // it.
  EXPECT_FALSE(later.Adopt(install_, "general"));  // nothing runs there yet
  EXPECT_FALSE(later.Running());
  EXPECT_EQ(later.Strategy(), "");

  ASSERT_EQ(runner_.Start(install_, "discord").text(), "");
  ASSERT_TRUE(later.Adopt(install_, "Discord"));
  EXPECT_TRUE(later.Running());
  EXPECT_EQ(later.Strategy(), "Discord");  // as passed in
  ASSERT_EQ(later.Stop().text(), "");
  // The first runner was told nothing, yet it answers correctly because it looks at the process
  // list again.
  EXPECT_FALSE(runner_.Running());
}

TEST_F(RunnerTest, RunningFollowsTheProcessList) {
  ASSERT_EQ(runner_.Start(install_, "general").text(), "");
  const std::vector<base::ProcessId> engines = EnginesIn(install_);
  ASSERT_EQ(engines.size(), 1u);
  // Ends the process behind the runner's back, with no call to Stop.
  ASSERT_FALSE(EndProcess(engines.front(), 5s));  // the engine died on its own
  EXPECT_FALSE(runner_.Running());
  // A process that is gone already counts as ended.
  EXPECT_FALSE(EndProcess(engines.front(), 5s));
}

// Only "winws.exe" images inside the folder (any sub-folder) are the folder's engine.
TEST_F(RunnerTest, EnginesOfTheFolderOnly) {
  struct Case {
    std::string image;
    bool ours;
  };
  // The cases cover both halves of the rule. The name must match apart from letter case, so
  // "winws" fails even inside the folder. The image must lie below the folder, so the "-old"
  // sibling fails although its path begins with the same characters.
  const Case cases[] = {
      {install_ + "/bin/winws.exe", true},
      {install_ + "/bin/x86_64/winws.exe", true},
      {install_ + "/bin/WinWS.EXE", true},
      {install_ + "/bin/winws", false},
      {sandbox_.Path("zapret/1.9.3-old/bin/winws.exe"), false},  // the folder's name as a prefix
      {sandbox_.Path("elsewhere/winws.exe"), false},
  };
  std::vector<std::unique_ptr<base::ChildProcess>> children;
  std::vector<base::ProcessId> ours;
  for (const Case& c : cases) {
    children.push_back(RunStandinAt(c.image));
    ASSERT_NE(children.back(), nullptr);
    if (c.ours) ours.push_back(children.back()->pid());
  }
  std::vector<base::ProcessId> found = EnginesIn(install_);
  // The process list promises no order that matches the order of starting, so both sides are
  // sorted before comparing.
  std::sort(found.begin(), found.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(found, ours);

  // The folder named through a link is the same folder.
  fs::create_directory_symlink(install_, sandbox_.Path("current"));
  // The link and the images must be resolved to the same form; a plain text comparison of the
  // paths would find nothing here.
  EXPECT_EQ(EnginesIn(sandbox_.Path("current")).size(), ours.size());

  ASSERT_EQ(runner_.StopIn(install_).text(), "");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].image);
    // An engine of the folder gets up to 10 s to report its end. For the others a wait of zero
    // must come back empty, which shows that they are still running after StopIn.
    EXPECT_EQ(children[i]->Wait(cases[i].ours ? 10s : 0s).has_value(), cases[i].ours);
  }
  // Two processes named winws.exe still run elsewhere, and they must not be adopted for this
  // folder.
  EXPECT_FALSE(runner_.Adopt(install_, "general"));
}

TEST_F(RunnerTest, FailedStarts) {
  const std::string standin_elsewhere = sandbox_.Path("elsewhere/bin/winws.exe");
  testing::CopyStandin(standin_elsewhere);
  struct Case {
    std::string name;
    std::string id;
    std::string script;  // written as "<id>.bat" when not empty
    std::string interpreter;
    std::string text;
  };
  // "service" is refused although its file is written to disk, so the name decides. The "fails"
  // script prints its message to the error stream and then a blank line: both streams are
  // captured, and the last line with text is the one quoted. In "dies" the engine runs in the
  // foreground and is gone before the script ends successfully. The text for "no interpreter" ends
  // in ": " because there was no output to quote.
  const Case cases[] = {
      {"unknown strategy", "nope", "", "", "zapret: стратегия не найдена: nope"},
      {"not a strategy", "service", StartsEngine(), "", "zapret: стратегия не найдена: service"},
      {"fails, environment and folder in its last line", "fails",
       "echo starting\necho \"NO_UPDATE_CHECK=$NO_UPDATE_CHECK in $(pwd)\" >&2\necho\nexit 3\n", "",
       "zapret: стратегия не запустилась: код выхода 3: NO_UPDATE_CHECK=1 in " + install_},
      {"fails with CRLF output", "crlf", "printf 'first\\r\\nlast words\\r\\n\\r\\n'\nexit 1\n", "",
       "zapret: стратегия не запустилась: код выхода 1: last words"},
      {"succeeds without an engine", "quiet", "echo 'Access is denied.'\n", "",
       "zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. Access is denied."},
      {"engine ends at once", "dies", "\"$(dirname \"$0\")/bin/winws.exe\" --standin-exit=2\necho engine gone\n", "",
       "zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. engine gone"},
      {"engine of another folder", "foreign", "\"" + standin_elsewhere + "\" &\necho started\n", "",
       "zapret: движок не запустился. Чаще всего его удаляет антивирус — проверьте карантин. started"},
      {"no interpreter", "general", "", sandbox_.Path("no-sh"),
       "zapret: стратегия не запустилась: process: не удалось запустить программу: fork/exec " + sandbox_.Path("no-sh") +
           ": No such file or directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a script write nothing: "nope" needs its file to be absent, and "general" uses
    // the one from SetUp.
    if (!c.script.empty()) testing::WriteTestFile(install_ + "/" + c.id + ".bat", c.script);
    RunnerOptions options = testing::FastRunnerOptions();
    if (!c.interpreter.empty()) options.interpreter = c.interpreter;
    Runner runner(options);
    const base::Error err = runner.Start(install_, c.id);
    EXPECT_EQ(err.text(), c.text);
    // Ties the error's identity to its text: the two lookup failures carry kErrStrategyNotFound
    // and the failures while starting do not.
    EXPECT_EQ(err.Is(kErrStrategyNotFound), c.text.starts_with("zapret: стратегия не найдена"));
    EXPECT_FALSE(runner.Running());
    EXPECT_EQ(runner.Strategy(), "");
  }
  // The foreign engine runs on; the sandbox ends it.
  EXPECT_TRUE(testing::Eventually([&] { return EnginesIn(sandbox_.Path("elsewhere")).size() == 1; }));
}

// The interpreter may end before the engine it started in the background has become the engine.
TEST_F(RunnerTest, EngineThatShowsUpAfterTheInterpreterEnded) {
  // The trailing "&" lets the interpreter end at once, while the engine appears about 0.2 s later.
  // Start has to keep polling after the script is done.
  testing::WriteTestFile(install_ + "/late.bat", "(sleep 0.2; exec \"$(dirname \"$0\")/bin/winws.exe\") &\n");
  RunnerOptions options = testing::FastRunnerOptions();
  options.engine_wait = 10s;
  Runner runner(options);
  ASSERT_EQ(runner.Start(install_, "late").text(), "");
  EXPECT_TRUE(runner.Running());
}

TEST_F(RunnerTest, StrategyFileGoneFromDisk) {
  // A dangling link still shows up in the folder listing and ends in ".bat", so the lookup finds
  // it. The existence check follows the link and fails, which leads to the second "not found"
  // message.
  fs::create_symlink(sandbox_.Path("missing.bat"), install_ + "/dangling.bat");
  const base::Error err = runner_.Start(install_, "dangling");
  EXPECT_EQ(err.text(), "zapret: стратегия не найдена: файла нет на диске");
  EXPECT_TRUE(err.Is(kErrStrategyNotFound));
}

// An interpreter that never returns is ended after the limit, with the engine it had started.
TEST_F(RunnerTest, InterpreterThatNeverEnds) {
  // The script would sleep for 30 s, so returning within 10 s proves that the limit of 300 ms
  // ended it. The line printed before the sleep must still reach the error message.
  testing::WriteTestFile(install_ + "/stuck.bat", StartsEngine() + "echo waiting\nsleep 30\n");
  RunnerOptions options = testing::FastRunnerOptions();
  options.script_limit = 300ms;
  Runner runner(options);
  const auto started = base::Clock::now();
  const base::Error err = runner.Start(install_, "stuck");
  EXPECT_LT(base::Clock::now() - started, 10s);
  EXPECT_EQ(err.text(), "zapret: стратегия не запустилась: командный интерпретатор не завершился за 300ms: waiting");
  // Start never recorded this folder, so Running() would be false even with an engine left behind.
  // This look at the process list is the real proof that the engine was ended too.
  EXPECT_TRUE(testing::Eventually([&] { return EnginesIn(install_).empty(); }));
  EXPECT_FALSE(runner.Running());
}

}  // namespace
}  // namespace vantrel::zapret
