#include "winsys/windows/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/system.h"
#include "base/win32.h"
#include "support/recorder.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {

using base::UniqueHandle;

namespace {

using namespace std::chrono_literals;

constexpr DWORD kHelperTimeoutMs = 20000;
constexpr DWORD kHelperFirst = 10;
constexpr DWORD kHelperSecond = 11;

// The show requests that reach this process. Every test instance receives the requests of tests
// running at the same time as well, possibly after its own test has ended: the callback keeps the
// recorder alive.
using ShowRequests = vantrel::testing::Recorder<int>;

std::function<void()> Counting(const std::shared_ptr<ShowRequests>& requests) {
  return [requests] { requests->Add(1); };
}

// An instance name no other test, nor another run at the same time, uses.
std::string UniqueName() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("VantrelVPN.Test.") + test->name() + "." + std::to_string(::GetCurrentProcessId());
}

// winsys_windows_helper.exe, built beside this program.
std::wstring HelperPath() {
  auto self = base::RunningExecutable();
  if (!self.ok()) return {};
  std::wstring path(self->begin(), self->end());  // the build folder's path is ASCII
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"winsys_windows_helper.exe";
}

// Runs the helper to its end: its exit code, or -1 when it could not run or did not end in time.
int RunHelper(const std::string& mode, const std::string& name) {
  const std::wstring program = HelperPath();
  std::wstring commandLine = L"\"" + program + L"\" " + std::wstring(mode.begin(), mode.end()) + L" " +
                             std::wstring(name.begin(), name.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    return -1;
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  if (::WaitForSingleObject(process.get(), kHelperTimeoutMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ADD_FAILURE() << "the helper did not end";
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

TEST(SingleInstanceTest, ASecondProcessSeesTheFirstAndItsShowRequestArrives) {
  const std::string name = UniqueName();
  auto shown = std::make_shared<ShowRequests>();
  InstanceLock lock = SingleInstance(name, Counting(shown));
  ASSERT_TRUE(lock.first);

  EXPECT_EQ(RunHelper("take", name), kHelperSecond);
  EXPECT_EQ(RunHelper("ask", name), 0);
  EXPECT_TRUE(shown->AwaitCount(1));
  EXPECT_EQ(RunHelper("ask", name), 0);
  EXPECT_TRUE(shown->AwaitCount(2));

  lock.release();
  EXPECT_EQ(RunHelper("take", name), kHelperFirst);
}

// The instance stays taken when the InstanceLock is dropped without a release, as a held handle would.
TEST(SingleInstanceTest, StaysTakenUntilReleasedAndReleaseMayRepeat) {
  const std::string name = UniqueName();
  std::function<void()> release;
  {
    InstanceLock lock = SingleInstance(name, [] {});
    ASSERT_TRUE(lock.first);
    release = lock.release;
  }
  InstanceLock refused = SingleInstance(name, [] {});
  EXPECT_FALSE(refused.first);
  refused.release();  // gives nothing up
  EXPECT_EQ(RunHelper("take", name), kHelperSecond);

  release();
  release();
  InstanceLock again = SingleInstance(name, [] {});
  EXPECT_TRUE(again.first);
  again.release();
}

TEST(SingleInstanceTest, TheShowCallbackMayGiveTheInstanceUp) {
  struct ReleaseOnShow {
    std::mutex mu;
    std::function<void()> release;
    std::shared_ptr<ShowRequests> released = std::make_shared<ShowRequests>();
  };
  const auto onShow = std::make_shared<ReleaseOnShow>();
  const std::string name = UniqueName();
  InstanceLock lock = SingleInstance(name, [onShow] {
    std::function<void()> release;
    {
      std::lock_guard held(onShow->mu);
      release = onShow->release;
    }
    if (!release) return;
    release();
    onShow->released->Add(1);
  });
  ASSERT_TRUE(lock.first);
  {
    std::lock_guard held(onShow->mu);
    onShow->release = lock.release;
  }
  AskRunningInstanceToShowWindow(name);
  ASSERT_TRUE(onShow->released->AwaitCount(1));
  EXPECT_EQ(RunHelper("take", name), kHelperFirst);
}

TEST(SingleInstanceTest, ANameNoMutexCanHaveGuardsNothing) {
  const InstanceLock lock = SingleInstance(std::string("VantrelVPN\0Client", 17), [] {});
  EXPECT_TRUE(lock.first);
  lock.release();
}

TEST(SingleInstanceTest, TheShowMessageIsRegisteredOnce) {
  const UINT message = showWindowMessage();
  EXPECT_NE(message, 0u);
  EXPECT_EQ(showWindowMessage(), message);
  EXPECT_EQ(::RegisterWindowMessageW(L"VantrelVPN.ShowWindow"), message);
}

}  // namespace
}  // namespace vantrel::winsys
