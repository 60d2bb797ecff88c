#include "winsys/windows/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "winsys/windows/test_helper.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

using testing::kHelperFirst;
using testing::kHelperSecond;
using testing::RunHelper;

using namespace std::chrono_literals;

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

TEST(SingleInstanceTest, ASecondProcessSeesTheFirstAndItsShowRequestArrives) {
  const std::string name = UniqueName();
  auto shown = std::make_shared<ShowRequests>();
  InstanceLock lock = SingleInstance(name, Counting(shown));
  ASSERT_TRUE(lock.first);

  EXPECT_EQ(RunHelper(testing::kTakeMode, name), kHelperSecond);
  EXPECT_EQ(RunHelper(testing::kAskMode, name), 0);
  EXPECT_TRUE(shown->AwaitCount(1));
  EXPECT_EQ(RunHelper(testing::kAskMode, name), 0);
  EXPECT_TRUE(shown->AwaitCount(2));

  lock.release();
  EXPECT_EQ(RunHelper(testing::kTakeMode, name), kHelperFirst);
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
  EXPECT_EQ(RunHelper(testing::kTakeMode, name), kHelperSecond);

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
  EXPECT_EQ(RunHelper(testing::kTakeMode, name), kHelperFirst);
}

// The hand-over's system calls, in order; the show message is not really posted.
class RecordedHandOver {
 public:
  HandOverCalls Calls() {
    return {
        .allowSetForegroundWindow =
            [this](DWORD process) {
              calls_.push_back("allow foreground " + std::to_string(process));
              return TRUE;
            },
        .postMessage =
            [this](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
              calls_.push_back("post " + std::to_string(reinterpret_cast<uintptr_t>(window)) + " " +
                               std::to_string(message) + " " + std::to_string(wparam) + " " + std::to_string(lparam));
              return TRUE;
            },
    };
  }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
};

std::string Broadcast(UINT message) {
  return "post " + std::to_string(reinterpret_cast<uintptr_t>(HWND_BROADCAST)) + " " + std::to_string(message) + " 0 0";
}

// Only the process in the foreground may let another one bring its window to the front; without that
// the running instance's window would merely flash in the taskbar.
TEST(SingleInstanceTest, TheRunningInstanceMayTakeTheForegroundBeforeItIsAskedToShow) {
  const std::string name = UniqueName();
  InstanceLock lock = SingleInstance(name, [] {});
  ASSERT_TRUE(lock.first);
  const DWORD self = ::GetCurrentProcessId();
  EXPECT_EQ(runningInstanceProcess(name), self);
  EXPECT_EQ(RunHelper(testing::kFindMode, name), static_cast<int>(self)) << "another process finds it too";

  RecordedHandOver handOver;
  askRunningInstanceToShowWindow(name, handOver.Calls());
  EXPECT_THAT(handOver.calls(),
              ::testing::ElementsAre("allow foreground " + std::to_string(self), Broadcast(showWindowMessage())));
  lock.release();
}

// A running instance that cannot be found (an older one, say) may still take the foreground.
TEST(SingleInstanceTest, AnyProcessMayTakeTheForegroundWhenTheInstanceIsNotFound) {
  const std::string name = UniqueName();
  InstanceLock lock = SingleInstance(name, [] {});
  lock.release();
  EXPECT_EQ(runningInstanceProcess(name), 0u);
  EXPECT_EQ(runningInstanceProcess(UniqueName() + ".other"), 0u);

  RecordedHandOver handOver;
  askRunningInstanceToShowWindow(name, handOver.Calls());
  EXPECT_THAT(handOver.calls(),
              ::testing::ElementsAre("allow foreground " + std::to_string(ASFW_ANY), Broadcast(showWindowMessage())));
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
