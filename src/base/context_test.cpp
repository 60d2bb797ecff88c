#include "base/context.h"

#include <atomic>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_child();  // a second cancel changes nothing
  EXPECT_TRUE(child.Err().Is(kCanceled));
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsTheContextAndReachesChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  auto [later, cancel_later] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());  // the earlier deadline wins

  EXPECT_FALSE(child.SleepFor(10s));  // ends early with the parent's deadline
  EXPECT_TRUE(ctx.Err().Is(kDeadlineExceeded));
  EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
  cancel();  // cancelling after the deadline keeps the first reason
  EXPECT_TRUE(ctx.Err().Is(kDeadlineExceeded));
  cancel_child();
  cancel_later();
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(kDeadlineExceeded));
  cancel();
}

// Deadlines scheduled while the timer waits for an earlier one (the sanitizer builds catch a wait on
// an entry that the new ones moved).
TEST(ContextTest, ManyDeadlinesScheduledWhileTheTimerWaits) {
  auto [first, cancel_first] = WithTimeout(Context::Background(), 50ms);
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 200; ++i) cancels.push_back(WithTimeout(Context::Background(), 1h + i * 1ms).second);
  EXPECT_FALSE(first.SleepFor(10s));
  EXPECT_TRUE(first.Err().Is(kDeadlineExceeded));
  cancel_first();
  for (CancelFunc& cancel : cancels) cancel();
}

TEST(ContextTest, WithoutCancelIsDetached) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(ContextTest, OnDoneRunsOnceFromTheCancellingThreadOrAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto registration = ctx.OnDone([&] { ++calls; });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  canceller.join();
  EXPECT_EQ(calls.load(), 1);

  auto late = ctx.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls.load(), 2);

  auto [other, cancel_other] = WithCancel(Context::Background());
  {
    auto dropped = other.OnDone([&] { ++calls; });
  }
  cancel_other();
  EXPECT_EQ(calls.load(), 2);  // an unregistered callback never runs
}

TEST(SignalTest, NotificationsCoalesceAndNeverBlock) {
  Signal signal;
  for (int i = 0; i < 10; ++i) signal.Notify();
  EXPECT_TRUE(signal.TryTake());
  EXPECT_FALSE(signal.TryTake());
}

TEST(SignalTest, AWakerHearsOfPendingNotificationsAndTheClose) {
  Signal signal;
  signal.Notify();  // before the waker: it is told at once
  int wakes = 0;
  signal.SetWaker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(signal.TryTake());
  signal.Notify();
  signal.Notify();
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(signal.TryTake());  // the wake-ups still coalesce
  EXPECT_FALSE(signal.TryTake());
  signal.Close();
  EXPECT_EQ(wakes, 4);
  signal.SetWaker({});
  signal.Notify();
  EXPECT_EQ(wakes, 4);
}

TEST(TickerTest, ReportsWhatWokeIt) {
  Signal signal;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ticker fast(1ms);
  EXPECT_EQ(fast.Wait(ctx, &signal), Wake::kTick);
  EXPECT_EQ(fast.Wait(ctx), Wake::kTick);

  Ticker slow(1h);
  std::thread notifier([&] { signal.Notify(); });
  EXPECT_EQ(slow.Wait(ctx, &signal), Wake::kSignal);
  notifier.join();

  signal.Notify();
  cancel();
  EXPECT_EQ(slow.Wait(ctx, &signal), Wake::kDone);  // the end of the context wins
  EXPECT_FALSE(signal.Wait(ctx));
}

TEST(TickerTest, KeepsToItsScheduleWhateverTheWorkTook) {
  const Clock::time_point t0{};
  struct Case {
    Duration due, now, want;  // from t0; period 10 s
  };
  for (const Case& c : {Case{10s, 10s, 20s}, Case{10s, 13s, 20s}, Case{10s, 20s, 30s}, Case{10s, 35s, 40s},
                        Case{20s, 15s, 30s}}) {
    EXPECT_EQ(Ticker::Following(t0 + c.due, 10s, t0 + c.now) - t0, c.want) << c.due.count() << " " << c.now.count();
  }

  // The schedule counts from the ticker's start, not from the wait: a tick already due comes at
  // once, and only one of those it overran.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Ticker late(1h, Clock::now() - 5h);
  EXPECT_EQ(late.Wait(Context::Background()), Wake::kTick);
  EXPECT_EQ(late.Wait(ctx), Wake::kDone);
  cancel();
}

TEST(SignalTest, CloseKeepsAPendingWakeUpThenEndsEveryWait) {
  Signal signal;
  signal.Notify();
  signal.Close();
  signal.Notify();  // ignored once closed
  EXPECT_TRUE(signal.Closed());
  EXPECT_TRUE(signal.Wait(Context::Background()));
  EXPECT_FALSE(signal.Wait(Context::Background()));  // returns at once instead of waiting forever

  Signal waited;
  std::thread closer([&] { waited.Close(); });
  EXPECT_FALSE(waited.Wait(Context::Background()));
  closer.join();

  // A periodic loop on a closed signal ends instead of ticking on (an hour here).
  Signal ticking;
  ticking.Notify();
  ticking.Close();
  Ticker ticker(1h);
  EXPECT_EQ(ticker.Wait(Context::Background(), &ticking), Wake::kSignal);
  EXPECT_EQ(ticker.Wait(Context::Background(), &ticking), Wake::kDone);
}

TEST(SignalTest, WaitEndsWhenTheContextEndsFromAnotherThread) {
  Signal signal;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_FALSE(signal.Wait(ctx));
  EXPECT_EQ(Ticker(1h).Wait(ctx, &signal), Wake::kDone);
  canceller.join();
}

}  // namespace
}  // namespace vantrel::base
