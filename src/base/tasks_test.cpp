/*
 * Checks that a group's end, its Cancel and its parent's cancellation reach the tasks, and that
 * Join waits for nested and numerous ones.
 */
#include "base/tasks.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, DestructionCancelsAndJoinsEveryTask) {
  // Declared outside the group's scope, so it outlives the tasks that count in it and can be read
  // after the destructor.
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.Go([&](const Context& ctx) {
        Signal never;
        EXPECT_FALSE(never.Wait(ctx));  // only the group's end wakes it
        ++finished;
      }));
    }
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroupTest, JoinWaitsForTasksStartedByTasks) {
  TaskGroup group;
  std::atomic<int> done{0};
  group.Go([&](const Context&) {
    group.Go([&](const Context&) { ++done; });
    ++done;
  });
  // Needed before the scope ends: `done` is declared after `group` and so is destroyed first,
  // while tasks hold a reference to it.
  group.Join();
  EXPECT_EQ(done.load(), 2);
}

TEST(TaskGroupTest, RefusesNewTasksAfterCancel) {
  TaskGroup group;
  group.Cancel();
  EXPECT_TRUE(group.context().Done());
  EXPECT_FALSE(group.Go([](const Context&) { FAIL() << "must not run"; }));
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<bool> saw_end{false};
  // The hour is never slept through: a sleep cut short by the context returns false.
  group.Go([&](const Context& ctx) { saw_end = !ctx.SleepFor(1h); });
  cancel();
  group.Join();
  EXPECT_TRUE(saw_end.load());
}

TEST(TaskGroupTest, ManyShortTasksAreReaped) {
  TaskGroup group;
  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i) group.Go([&](const Context&) { ++count; });
  group.Join();
  EXPECT_EQ(count.load(), 200);
}

}  // namespace
}  // namespace vantrel::base
