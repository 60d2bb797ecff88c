/*
 * Runs real shell scripts and a small helper program as child processes and checks what the client
 * sees of them: exit status, kept output, start errors, and how a child is ended. The checks wait
 * for the end before they compare complete output, because only a reported end guarantees that the
 * reader has collected everything. Where a test needs a script to be ready first, it polls the
 * output for a sign of it. The parent-death test makes this process adopt orphans, a setting that
 * stays on for the rest of the run.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kShell = "/bin/sh";

// A failed start is recorded without stopping the test and gives null, so callers check the
// pointer before using it.
std::unique_ptr<ChildProcess> StartShell(const std::string& script) {
  auto child = ChildProcess::Start(kShell, {"-c", script});
  EXPECT_TRUE(child.ok()) << child.error().text();
  return child.ok() ? std::move(*child) : nullptr;
}

TEST(ProcessTest, ExitStatusOutputAndLastLine) {
  struct Case {
    const char* name;
    const char* script;
    ExitStatus status;
    const char* text;
    const char* last_line;
  };
  // The second script ends with an empty line and one of only a blank and "\r"; both are skipped
  // and the error line comes out trimmed. In the third, $$ is the shell's own id, so the signal
  // ends the child itself.
  const Case cases[] = {
      {"success", "echo one; echo two", {ExitStatus::Kind::kExited, 0}, "код выхода 0", "two"},
      {"exit code, error output counts, blank lines skipped", "echo out; echo '  failed: why  ' >&2; printf '\\n \\r\\n'; exit 3",
       {ExitStatus::Kind::kExited, 3}, "код выхода 3", "failed: why"},
      {"killed by a signal", "echo before; kill -KILL $$", {ExitStatus::Kind::kSignaled, SIGKILL}, "сигнал SIGKILL", "before"},
      {"silent", "exit 0", {ExitStatus::Kind::kExited, 0}, "код выхода 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = StartShell(c.script);
    ASSERT_NE(child, nullptr);
    auto status = child->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(status->Success(), c.status.code == 0 && c.status.kind == ExitStatus::Kind::kExited);
    EXPECT_EQ(status->Text(), c.text);
    EXPECT_EQ(child->LastLine(), c.last_line);
    EXPECT_EQ(child->Exited(), status);  // asked again: the same answer
  }
}

TEST(ProcessTest, AWaitEndsWhenTheProcessEndsNotAtItsNextLook) {
  auto child = StartShell("sleep 0.1");
  ASSERT_NE(child, nullptr);
  const auto asked = std::chrono::steady_clock::now();
  // With a look every minute, only a wake-up at the end returns well before the first look.
  ASSERT_TRUE(child->Wait(10min, 1min).has_value());
  // Without a pidfd the wait would sleep its whole one-minute poll and miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
}

TEST(ProcessTest, OutputKeepsTheLastBytes) {
  // 40,000 bytes of 'x' and a last line: only the tail is kept.
  auto child = StartShell("head -c 40000 /dev/zero | tr '\\0' x; echo; echo the end");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->Wait(10s).has_value());
  const std::string output = child->Output();
  // 40,000 + 1 + 8 = 40,009 bytes are printed; the 16,384 kept are 16,375 of 'x' and the nine of
  // "\nthe end\n".
  EXPECT_EQ(output.size(), 16u * 1024);
  EXPECT_TRUE(output.ends_with("\nthe end\n"));
  EXPECT_EQ(child->LastLine(), "the end");
}

TEST(ProcessTest, ProgramsThatCannotRun) {
  const fs::path dir = fs::temp_directory_path() / ("process-test-" + HexLower(RandomBytes(6)));
  fs::create_directories(dir);
  const std::string not_executable = (dir / "plain.txt").string();
  // Mode 0600 has no execute bit, so execve refuses the file even for root.
  ASSERT_FALSE(WriteFileAtomic(not_executable, "#!/bin/sh\n", 0600));
  struct Case {
    std::string program;
    const char* reason;
    bool not_exist;
  };
  const Case cases[] = {
      {(dir / "missing").string(), "No such file or directory", true},
      {not_executable, "Permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto child = ChildProcess::Start(c.program, {"x"});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().text(), "process: не удалось запустить программу: fork/exec " + c.program + ": " + c.reason);
    EXPECT_EQ(IsNotExist(child.error()), c.not_exist);
    // RunToEnd must pass the start error on as it is, without a second prefix.
    auto run = RunToEnd(c.program, {}, 10s);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().text(), child.error().text());
  }
  fs::remove_all(dir);
}

TEST(ProcessTest, RunToEnd) {
  auto done = RunToEnd(kShell, {"-c", "echo fine; exit 4"}, 10s);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->status, (ExitStatus{ExitStatus::Kind::kExited, 4}));
  EXPECT_EQ(done->last_line, "fine");

  const auto started = Clock::now();
  // With exec, sleep replaces the shell, so the kill hits it directly and no grandchild is left
  // holding the output pipe.
  auto stuck = RunToEnd(kShell, {"-c", "exec sleep 30"}, 100ms);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().text(), "process: программа \"/bin/sh\" не завершилась за 100ms");
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST(ProcessTest, TerminateAsksFirstThenKills) {
  // The shell runs its trap only between commands, so the sleeps are short. Code 7 proves that the
  // handler ran.
  auto polite = StartShell("trap 'exit 7' TERM; echo up; while :; do sleep 0.01; done");
  ASSERT_NE(polite, nullptr);
  // The trap is set once the script printed.
  for (int i = 0; i < 1000 && polite->Output().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(polite->Terminate(10s), (ExitStatus{ExitStatus::Kind::kExited, 7}));

  auto stubborn = StartShell("trap '' TERM; echo up; while :; do sleep 0.01; done");
  ASSERT_NE(stubborn, nullptr);
  for (int i = 0; i < 1000 && stubborn->Output().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stubborn->Terminate(50ms), (ExitStatus{ExitStatus::Kind::kSignaled, SIGKILL}));
}

TEST(ProcessTest, ProcessRunning) {
  EXPECT_TRUE(ProcessRunning(CurrentProcessId()));
  EXPECT_TRUE(ProcessRunning(1));  // the system's first process, run by another user or not
  auto ended = StartShell("exit 0");
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(ended->Wait(10s).has_value());  // reaped: the id names nothing now
  EXPECT_FALSE(ProcessRunning(ended->pid()));
  // 0 and -1 would address groups of processes, and 1 << 40 cut to 32 bits is 0, which kill would
  // accept: the range check has to come before the cast.
  for (ProcessId never : {ProcessId{0}, ProcessId{-1}, ProcessId{1} << 40}) EXPECT_FALSE(ProcessRunning(never)) << never;
}

// The kernel ends a child when the thread that forked it ends; a start from a short-lived task
// must not take the child with it.
TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&] { child = StartShell("exec sleep 30"); }).join();
  ASSERT_NE(child, nullptr);
  // A parent-death signal from the finished thread would end sleep within this wait.
  EXPECT_FALSE(child->Wait(200ms).has_value());
  EXPECT_EQ(child->Terminate(10s), (ExitStatus{ExitStatus::Kind::kSignaled, SIGTERM}));
}

// A parent killed outright (SIGKILL, no teardown) still takes its child down, with SIGTERM so that
// the child can clean up.
TEST(ProcessTest, ChildGetsSigtermWhenTheParentDies) {
  // Orphans come to this process instead of the system's first one, so the child's end can be
  // waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto parent = ChildProcess::Start(PROCESS_DEATH_HELPER, {"/bin/sleep", "30"});
  ASSERT_TRUE(parent.ok()) << parent.error().text();
  // Waits for the newline, not just for some output: a half-read line could give a shortened,
  // wrong pid.
  for (int i = 0; i < 2000 && (*parent)->Output().find('\n') == std::string::npos; ++i) {
    ASSERT_FALSE((*parent)->Exited()) << (*parent)->Output();
    std::this_thread::sleep_for(5ms);
  }
  const std::string ready = (*parent)->LastLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << (*parent)->Output();
  const pid_t child = std::stoi(ready.substr(6));

  // Sent directly because Terminate would try SIGTERM first.
  ASSERT_EQ(::kill(static_cast<pid_t>((*parent)->pid()), SIGKILL), 0);
  EXPECT_EQ((*parent)->Wait(10s), (ExitStatus{ExitStatus::Kind::kSignaled, SIGKILL}));
  int status = 0;
  pid_t ended = 0;
  // The helper is already dead here, so its child has passed to this process; before that waitpid
  // would give -1 and end the loop as a failure.
  for (int i = 0; i < 2000 && ended == 0; ++i) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(5ms);
  }
  if (ended != child) {
    ::kill(child, SIGKILL);  // leave no orphan behind
    ::waitpid(child, &status, 0);
    FAIL() << "the child outlived its parent";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
}

}  // namespace
}  // namespace vantrel::base
