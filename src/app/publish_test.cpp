/*
 * Checks how state changes reach subscribers. A change made through AppTestPeer writes the App's
 * fields and then marks each registered signal; the signal carries no content, so a reader takes
 * it and asks State() for the current values. Changes not yet taken merge into one signal, and
 * cancelling a subscription or destroying the App closes it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/test_support.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

class PublishTest : public testing::AppTest {};

TEST_F(PublishTest, ChangesCoalesceIntoOneSignalAndNotifyNeverWaits) {
  App& app = Build();
  Subscription idle = app.Subscribe();  // never read
  Subscription other = app.Subscribe();

  const auto started = std::chrono::steady_clock::now();
  // All ten calls pass the same values: a signal follows each write, with no comparison against
  // the previous state.
  for (int i = 0; i < 10; ++i) AppTestPeer::SetStatusDetailed(app, Status::kIdle, "шаг", "", "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "notify must not wait for readers";

  EXPECT_TRUE(idle.signal->TryTake());
  // The first TryTake consumed the only pending signal, so a queue of ten would fail here.
  EXPECT_FALSE(idle.signal->TryTake()) << "ten changes leave exactly one signal";
  EXPECT_TRUE(other.signal->TryTake()) << "every listener is told";

  AppTestPeer::Notify(app);
  EXPECT_TRUE(idle.signal->TryTake()) << "a change after the signal was taken signals again";
  idle.cancel();
  other.cancel();
}

TEST_F(PublishTest, CancelUnregistersAndClosesOnce) {
  App& app = Build();
  Subscription gone = app.Subscribe();
  Subscription kept = app.Subscribe();

  gone.cancel();
  EXPECT_TRUE(gone.signal->Closed());
  // The background context sets no deadline, so only the close can end this wait; without it the
  // test would hang.
  EXPECT_FALSE(gone.signal->Wait(base::Context::Background())) << "a closed signal wakes its reader at once";
  gone.cancel();  // the second call does nothing

  // One notification tests both sides: the cancelled signal must stay empty while the registered
  // one receives it.
  AppTestPeer::Notify(app);
  EXPECT_FALSE(gone.signal->TryTake()) << "an unregistered listener hears nothing";
  EXPECT_TRUE(kept.signal->TryTake()) << "cancelling one listener leaves the others";
  EXPECT_FALSE(kept.signal->Closed());
  kept.cancel();
}

TEST_F(PublishTest, AWaitingReaderIsWokenAndTheAppsEndClosesItsSignal) {
  App& app = Build();
  Subscription sub = app.Subscribe();
  // The reader runs until Wait returns false, which here takes the closing of the signal.
  std::thread reader([&] {
    int changes = 0;
    while (sub.signal->Wait(base::Context::Background())) ++changes;
    // Holds even if the thread first reaches Wait after the App is gone, because the pending
    // change is handed out before the close ends the loop.
    EXPECT_GE(changes, 1);
  });
  AppTestPeer::SetStatusDetailed(app, Status::kConnecting, "", "", "");
  // A pending change is still delivered after the close.
  app_.reset();  // an App that goes ends every wait on its signals
  // Must follow the reset: joined earlier, the reader would still be waiting for a close.
  reader.join();
  sub.cancel();  // harmless after the App is gone
}

TEST_F(PublishTest, SetStatusDetailedReplacesTheFourFieldsTogether) {
  GiveSession();
  App& app = Build();
  Subscription sub = app.Subscribe();
  AppTestPeer::SetStatusDetailed(app, Status::kIdle, "сообщение", "подробности", "update_required");
  State state = app.State();
  EXPECT_EQ(state.Status, Status::kIdle);
  EXPECT_EQ(state.Message, "сообщение");
  EXPECT_EQ(state.Details, "подробности");
  EXPECT_EQ(state.ErrorCode, "update_required");
  EXPECT_TRUE(sub.signal->TryTake());

  // Empty arguments overwrite the earlier texts; they do not mean "keep the old value".
  AppTestPeer::SetStatusDetailed(app, Status::kConnected, "", "", "");
  state = app.State();
  EXPECT_EQ(state.Status, Status::kConnected);
  EXPECT_EQ(state.Message, "");
  EXPECT_EQ(state.Details, "");
  EXPECT_EQ(state.ErrorCode, "");
  sub.cancel();
}

}  // namespace
}  // namespace vantrel::app
