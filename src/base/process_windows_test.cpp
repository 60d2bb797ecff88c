/*
 * Starts real programs through ChildProcess and RunToEnd and checks what they receive, what they
 * print and how they end. The fixture gives each test a temporary folder of its own; some tests
 * write a batch file there with Script and run it through the command interpreter, others start
 * the kHelper program directly. Waits carry a limit, so a child that hangs fails its test instead
 * of blocking the run. The last test watches two generations: ending a client must also end the
 * child which that client started.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/system.h"

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the client, prints its arguments, or waits to be ended (process_death_helper.cpp).
const std::string kHelper = fs::absolute(PROCESS_DEATH_HELPER).string();

// Falls back to the usual Windows folder when SystemRoot is unset, so the tests still find an
// interpreter in a stripped environment.
std::string Interpreter() {
  const char* root = std::getenv("SystemRoot");
  return std::string(root != nullptr ? root : "C:\\windows") + "\\system32\\cmd.exe";
}

class ProcessTest : public ::testing::Test {
 protected:
  // Removal goes through an error code because a throwing destructor would end the whole test run;
  // a folder that cannot be removed is simply left behind.
  ~ProcessTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A strategy-like batch file in the test's folder; `name` may hold blanks and brackets.
  std::string Script(const std::string& name, const std::string& lines) {
    const std::string path = (fs::path(dir_) / name).string();
    // An Error converts to true when something failed, hence EXPECT_FALSE. The "@echo off" line
    // keeps the interpreter from printing the commands themselves, so the output holds only what
    // `lines` prints.
    EXPECT_FALSE(WriteFileAtomic(path, "@echo off\r\n" + lines, 0600));
    return path;
  }

  // Returns null when the start failed. A function with a return value cannot use ASSERT, so each
  // caller has to check the pointer before using it. The /d switch skips AutoRun commands from the
  // registry, which could add output of their own.
  std::unique_ptr<ChildProcess> StartScript(const std::string& path, const ChildOptions& options = {}) {
    auto child = ChildProcess::Start(Interpreter(), {"/d", "/c", path}, options);
    EXPECT_TRUE(child.ok()) << child.error().text();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // The random part keeps parallel runs apart; the blanks and brackets make every script path
  // exercise the quoting.
  const std::string dir_ = (fs::temp_directory_path() / ("process test (" + HexLower(RandomBytes(6)) + ")")).string();

  void SetUp() override { fs::create_directories(dir_); }
};

TEST_F(ProcessTest, ExitStatusOutputAndLastLine) {
  struct Case {
    const char* name;
    const char* lines;
    int code;
    const char* text;
    const char* last_line;
  };
  // Exit codes are kept as signed 32-bit numbers: -1073741819 + 4294967296 = 3221225477, which is
  // 0xC0000005, the form the text shows for a crash. In the second case the blanks around "failed:
  // why" are trimmed and the empty line after it is passed over.
  const Case cases[] = {
      {"success", "echo one\r\necho two\r\n", 0, "код выхода 0", "two"},
      {"exit code, error output counts, blank lines skipped",
       "echo out\r\necho   failed: why  1>&2\r\necho.\r\nexit /b 3\r\n", 3, "код выхода 3", "failed: why"},
      {"a crash's status code", "echo before\r\nexit /b -1073741819\r\n", -1073741819, "код выхода 0xC0000005", "before"},
      {"silent", "exit /b 0\r\n", 0, "код выхода 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = StartScript(Script("case.bat", c.lines));
    ASSERT_NE(child, nullptr);
    auto status = child->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::kExited, c.code}));
    EXPECT_EQ(status->Success(), c.code == 0);
    EXPECT_EQ(status->Text(), c.text);
    EXPECT_EQ(child->LastLine(), c.last_line);
    EXPECT_EQ(child->Exited(), status);  // asked again: the same answer
  }
}

// The child's argv is exactly the arguments, whatever blanks, quotes and backslashes they hold.
TEST_F(ProcessTest, ArgumentsArriveAsGiven) {
  // Each entry strains one quoting rule. An empty argument vanishes unless quoted, and in
  // "C:\folder with space\" the final backslash would escape the closing quote unless it is
  // doubled.
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "C:\\folder with space\\", "back\\\\slashes\\\"q", "tab\there",
  };
  std::vector<std::string> call = {"--args"};
  call.insert(call.end(), args.begin(), args.end());
  auto run = ChildProcess::Start(kHelper, call);
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_TRUE((*run)->Wait(20s).has_value());
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  std::string output = (*run)->Output();
  // Line ends may arrive as \r\n. No argument holds a \r, so dropping them all loses nothing that
  // is being compared.
  std::erase(output, '\r');
  EXPECT_EQ(output, expected);
}

// cmd.exe reads its command by rules of its own: a batch file whose path holds blanks and brackets
// runs, and the words after it reach it as its own arguments.
TEST_F(ProcessTest, CommandInterpreterRunsFilesWithAnyName) {
  // In a batch file %1 is the argument as passed, while %~2 drops surrounding quotes, so the
  // second one prints as plain words. The & in the file name would split the command if it were
  // left unquoted.
  const std::string script = Script("run me (x) & co.bat", "echo ran with %1 and %~2\r\n");
  auto child = ChildProcess::Start(Interpreter(), {"/d", "/s", "/c", script, "first", "the second"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ((*child)->Wait(20s), (ExitStatus{ExitStatus::Kind::kExited, 0}));
  EXPECT_EQ((*child)->LastLine(), "ran with first and the second");
}

TEST_F(ProcessTest, OutputKeepsTheLastBytes) {
  // 500 lines of 50 characters and a last line: only the tail is kept.
  auto child = StartScript(Script("long.bat", "for /l %%i in (1,1,500) do echo " + std::string(48, 'x') +
                                                  "\r\necho the end\r\n"));
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->Wait(20s).has_value());
  const std::string output = child->Output();
  // The script prints 500 * 50 + 9 = 25009 bytes, so the first 8625 are dropped and exactly 16384
  // remain.
  EXPECT_EQ(output.size(), 16u * 1024);
  EXPECT_TRUE(output.ends_with("xx\r\nthe end\r\n")) << output.substr(output.size() - 40);
  EXPECT_EQ(child->LastLine(), "the end");
}

TEST_F(ProcessTest, EnvironmentAndWorkingFolder) {
  // A prefix of its own: the test scripts set VANTREL_TEST_PRESETS, which the child inherits.
  ASSERT_EQ(::_putenv_s("vantrel_process_test_value", "old"), 0);
  ChildOptions options;
  // The first entry differs from the inherited variable only in letter case and has to replace it,
  // not stand beside it.
  options.environment = {"VANTREL_PROCESS_TEST_VALUE=new", "VANTREL_PROCESS_TEST_ADDED=yes"};
  options.working_dir = dir_;
  // `set` with a prefix lists the variables whose names begin with it, and `cd` without arguments
  // prints the working folder.
  auto child = StartScript(Script("env.bat", "set vantrel_process_test_\r\ncd\r\n"), options);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->Wait(20s).has_value());
  // One entry per name, whatever its letter case; the names come sorted.
  EXPECT_EQ(child->Output(), "VANTREL_PROCESS_TEST_ADDED=yes\r\nVANTREL_PROCESS_TEST_VALUE=new\r\n" + dir_ + "\r\n");
  // An empty value removes the variable from this process, so children started by later tests do
  // not inherit it.
  ASSERT_EQ(::_putenv_s("vantrel_process_test_value", ""), 0);
}

TEST_F(ProcessTest, ProgramsThatCannotRun) {
  const std::string missing = (fs::path(dir_) / "missing.exe").string();
  const std::string not_a_program = (fs::path(dir_) / "plain.exe").string();
  ASSERT_FALSE(WriteFileAtomic(not_a_program, "text, not a program\n", 0600));
  struct Case {
    std::string program;
    std::string working_dir;
    std::string what;  // what the message names
    int code;
    bool not_exist;
  };
  // A bad working folder is reported as a failed chdir naming the folder, though the program
  // itself exists. Only the missing program counts as "does not exist".
  const Case cases[] = {
      {missing, "", "fork/exec " + missing, ERROR_FILE_NOT_FOUND, true},
      {not_a_program, "", "fork/exec " + not_a_program, ERROR_BAD_EXE_FORMAT, false},
      {kHelper, dir_ + "\\missing", "chdir " + dir_ + "\\missing", ERROR_DIRECTORY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ChildOptions options;
    options.working_dir = c.working_dir;
    auto child = ChildProcess::Start(c.program, {"x"}, options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text(), "process: не удалось запустить программу: " + c.what + ": " + SystemMessage(c.code));
    EXPECT_EQ(IsNotExist(child.error()), c.not_exist);
  }
}

TEST_F(ProcessTest, RunToEnd) {
  auto done = RunToEnd(Interpreter(), {"/d", "/c", Script("four.bat", "echo fine\r\nexit /b 4\r\n")}, 20s);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->status, (ExitStatus{ExitStatus::Kind::kExited, 4}));
  EXPECT_EQ(done->last_line, "fine");

  const auto started = Clock::now();
  // Without arguments the helper waits to be ended, so only the time limit can bring this call
  // back.
  auto stuck = RunToEnd(kHelper, {}, 100ms);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().text(), Format("process: программа %q не завершилась за 100ms", {kHelper}));
  EXPECT_LT(Clock::now() - started, 10s);
}

// No request to end reaches a program without a console: Terminate ends it at once.
TEST_F(ProcessTest, TerminateEndsAtOnce) {
  auto child = ChildProcess::Start(kHelper, {});
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_FALSE((*child)->Wait(100ms).has_value());
  const auto started = Clock::now();
  // The 30s grace period is far above the 10s bound checked next, so passing shows that Terminate
  // did not sit it out.
  EXPECT_EQ((*child)->Terminate(30s), (ExitStatus{ExitStatus::Kind::kExited, 1}));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_FALSE(ProcessRunning((*child)->pid()));
}

TEST_F(ProcessTest, ProcessRunning) {
  EXPECT_TRUE(ProcessRunning(CurrentProcessId()));
  auto ended = StartScript(Script("exit.bat", "exit /b 0\r\n"));
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(ended->Wait(20s).has_value());
  EXPECT_FALSE(ProcessRunning(ended->pid()));
  // No process can have these ids. Cut to 32 bits, 1 << 40 would become 0, so the check covers
  // values wider than a DWORD.
  for (ProcessId never : {ProcessId{0}, ProcessId{-1}, ProcessId{1} << 40}) EXPECT_FALSE(ProcessRunning(never)) << never;
}

// A client killed outright (no teardown) still takes its child down.
TEST_F(ProcessTest, ChildEndsWhenTheClientDies) {
  auto client = ChildProcess::Start(kHelper, {kHelper});
  ASSERT_TRUE(client.ok()) << client.error().text();
  // Waits about 20s at most for a complete line, since a number read before its line end could be
  // cut short. A client that exits early fails at once.
  for (int i = 0; i < 4000 && (*client)->Output().find('\n') == std::string::npos; ++i) {
    ASSERT_FALSE((*client)->Exited()) << (*client)->Output();
    std::this_thread::sleep_for(5ms);
  }
  const std::string ready = (*client)->LastLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << (*client)->Output();
  const auto child = static_cast<DWORD>(std::stoul(ready.substr(6)));
  // Proves the child was alive beforehand; otherwise its absence later would show nothing.
  ASSERT_TRUE(ProcessRunning(child));

  (*client)->Terminate(0s);
  // The child may take a moment to disappear after its client, so it is polled for about 10s.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !ProcessRunning(child);
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  if (!gone) {
    HANDLE orphan = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child);  // leave no orphan behind
    ::TerminateProcess(orphan, 1);
    ::WaitForSingleObject(orphan, 10000);
    ::CloseHandle(orphan);
    // FAIL returns from the test, so it has to come after the orphan has been ended.
    FAIL() << "the child outlived the client";
  }
}

}  // namespace
}  // namespace vantrel::base
