#include "cmd/vantrelvpn/quit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "support/recorder.h"

namespace vantrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Expiries = vantrel::testing::Recorder<base::Clock::time_point>;

TEST(ForcedExitTest, TheEarliestDeadlineEndsTheRunOnce) {
  Expiries expired;
  ForcedExit forced([&] { expired.Add(base::Clock::now()); });
  const auto armed = base::Clock::now();
  forced.Arm(10min);
  forced.Arm(20ms);
  forced.Arm(10min);  // a later deadline does not put the earlier one off
  ASSERT_TRUE(expired.AwaitCount(1));
  EXPECT_GE(expired.Values().front() - armed, 20ms);
  EXPECT_LT(expired.Values().front() - armed, 10min);
}

// The quit watcher's deadline and the teardown's are both dropped while the person answers the
// elevation prompt or reads an error box; the rest of the teardown gets a deadline again.
TEST(ForcedExitTest, DisarmDropsEveryDeadlineUntilTheNextArm) {
  Expiries expired;
  ForcedExit forced([&] { expired.Add(base::Clock::now()); });
  forced.Arm(30ms);
  forced.Arm(50ms);
  forced.Disarm();
  std::this_thread::sleep_for(300ms);  // ten times the deadline
  EXPECT_EQ(expired.Count(), 0u);

  const auto armed = base::Clock::now();
  forced.Arm(20ms);
  ASSERT_TRUE(expired.AwaitCount(1));
  EXPECT_GE(expired.Values().front() - armed, 20ms);
}

// Whether thread `tid` of this process sits in a write() that does not return.
bool BlockedInWrite(pid_t tid) {
  auto call = base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return call.ok() && call->starts_with(std::to_string(SYS_write) + " ");
}

// The log file stops taking lines (a full pipe here, a hung disk elsewhere) while a line is being
// written to it: the forced exit still ends the process, with exit code 0.
TEST(ForcedExitTest, ALogThatTakesNoLineDoesNotKeepTheProcessAlive) {
  if (!base::ReadFile("/proc/self/syscall").ok()) GTEST_SKIP() << "this kernel does not show a thread's system call";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("vantrel-forced-exit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "vantrelvpn.log").string();
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        ::alarm(20);  // a process that does not end is ended by SIGALRM, and the test fails
        const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
        if (reader < 0 || base::log::InstallFile(log, 1 << 20)) std::_Exit(3);
        std::atomic<pid_t> writer = 0;
        std::thread([&writer] {
          writer = static_cast<pid_t>(::syscall(SYS_gettid));
          base::log::Line(std::string(256 * 1024, 'x'));  // more than the pipe holds
        }).detach();
        while (writer == 0 || !BlockedInWrite(writer)) std::this_thread::sleep_for(1ms);
        forcedExitNow(50ms);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::cmd
