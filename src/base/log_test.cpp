#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/files_test_fixture.h"

namespace vantrel::base::log {
namespace {

TEST(LogTest, PrefixIsDateAndTimeWithoutFractions) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 3;
  local.tm_sec = 9;
  EXPECT_EQ(Prefix(local), "2026/01/05 07:03:09 ");
}

class LogInstallTest : public FilesTest {};

TEST_F(LogInstallTest, LinesGoToTheInstalledFileAndNowhereAfterItIsTaken) {
  const std::string path = Path("app.log");
  Put(path, "earlier line\n");
  ASSERT_FALSE(InstallFile(path, 1024));  // small enough: appended to
  Printf("Vantrel VPN: %s %d", {"строка", 1});
  EXPECT_TRUE(CloseFile());
  EXPECT_FALSE(CloseFile());  // nothing held any more
  Line("после закрытия");     // goes nowhere, must not touch the closed file
  const std::string content = *ReadFile(path);
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(earlier line\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Vantrel VPN: строка 1\n)")))
      << content;

  // Grown beyond the limit: started afresh.
  ASSERT_FALSE(InstallFile(path, 10));
  Line("заново");
  EXPECT_TRUE(CloseFile());
  EXPECT_TRUE(ReadFile(path)->ends_with(" заново\n")) << *ReadFile(path);
  EXPECT_FALSE(ReadFile(path)->starts_with("earlier")) << *ReadFile(path);
}

#ifndef _WIN32
// Whether thread `tid` of this process sits in a write() that does not return.
bool BlockedInWrite(pid_t tid) {
  auto call = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return call.ok() && call->starts_with(std::to_string(SYS_write) + " ");
}

// A destination that stops taking lines (a full pipe here; a hung disk or a paused terminal
// elsewhere) keeps its writer waiting, and with it nobody else.
TEST_F(LogInstallTest, AWriterStuckOnItsDestinationHoldsUpNoOtherLine) {
  if (!ReadFile("/proc/self/syscall").ok()) GTEST_SKIP() << "this kernel does not show a thread's system call";
  const std::string stuck = Path("stuck.fifo");
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
  const int reader = ::open(stuck.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // nothing is read until the end
  ASSERT_GE(reader, 0);
  ASSERT_FALSE(InstallFile(stuck, 1 << 20));

  std::promise<pid_t> writer_tid;
  std::thread writer([&] {
    writer_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    Line(std::string(256 * 1024, 'x'));  // more than the pipe holds
  });
  const pid_t tid = writer_tid.get_future().get();
  while (!BlockedInWrite(tid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string next = Path("next.log");
  auto others = std::async(std::launch::async, [&] {
    EXPECT_FALSE(InstallFile(next, 1 << 20));
    Line("дальше");
    EXPECT_TRUE(CloseFile());
  });
  EXPECT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for the stuck writer";

  // Reading the pipe at last lets the writer through.
  std::atomic<bool> done = false;
  std::thread drain([&] {
    char bytes[64 * 1024];
    while (!done) {
      if (::read(reader, bytes, sizeof bytes) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  writer.join();
  others.get();
  done = true;
  drain.join();
  ::close(reader);
  EXPECT_TRUE(ReadFile(next)->ends_with(" дальше\n")) << *ReadFile(next);
}
#endif

}  // namespace
}  // namespace vantrel::base::log
