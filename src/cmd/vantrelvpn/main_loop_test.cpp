/*
 * Drives the loop from a second thread and from its own, checking posting order, the running
 * thread and what a quit does to queued work.
 */
#include "cmd/vantrelvpn/main_loop.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::cmd {
namespace {

TEST(MainLoopTest, RunsWorkFromOtherThreadsOnItsOwnInOrderUntilQuit) {
  MainLoop loop;
  // Needs no lock: only work run by the loop writes here, and the loop and the checks share one
  // thread.
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.Post([&, i] {
        ran.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    // Posted as work itself, so the 100 pushes queued ahead of it run first.
    loop.Post([&] { loop.Quit(); });
    loop.Post([&] { ran.push_back(-1); });  // after the quit: never runs
  });
  loop.Run();
  poster.join();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  for (std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id());

  loop.Post([&] { ran.push_back(-2); });  // dropped: the loop has quit
  loop.Run();                             // returns at once
  EXPECT_EQ(ran.size(), 100u);
}

TEST(MainLoopTest, QuitBeforeRunMakesRunReturnAtOnce) {
  MainLoop loop;
  bool ran = false;
  loop.Post([&] { ran = true; });
  loop.Quit();
  loop.Run();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vantrel::cmd
