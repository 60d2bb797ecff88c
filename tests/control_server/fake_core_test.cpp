// The fake core plays what a test scripted and records every call as it ended, also when a reset or
// a stop comes while a call is still running.
#include "control_server/fake_core.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/messages.h"

namespace vantrel::ui {
namespace {

using namespace std::chrono_literals;
using Arg = FakeCore::Arg;
using Call = FakeCore::Call;

// The distinct e-mail shows which scripted State, if any, took effect.
app::State withEmail(const std::string& email) {
  app::State state;
  state.Status = app::Status::kIdle;
  state.Email = email;
  return state;
}

TEST(FakeCore, PlaysTheScriptedOutcomeAndRecordsHowEachCallEnded) {
  FakeCore core;
  app::Subscription subscription = core.Subscribe();
  // This script carries both an error and a State; the failed call must leave the State at its
  // default and the subscription's signal unraised.
  core.SetBehaviour("SetRegion", {.error = FakeCore::ErrorWithWords("api: 409 region_closed", "Регион закрыт"),
                                  .state = withEmail("never@example.com")});
  core.SetBehaviour("SetAutostart", {.state = withEmail("anna@example.com")});

  base::Error refused = core.SetRegion("de");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "api: 409 region_closed");
  EXPECT_EQ(core.HumanError(refused), "Регион закрыт");
  EXPECT_EQ(core.StateWithZapret(), app::State{}) << "a failed call sets no State";
  // Must stay ahead of SetAutostart, whose success raises the same signal.
  EXPECT_FALSE(subscription.signal->TryTake());

  EXPECT_FALSE(core.SetAutostart(true));
  EXPECT_EQ(core.StateWithZapret().Email, "anna@example.com");
  EXPECT_TRUE(subscription.signal->TryTake());

  // This error was not made by ErrorWithWords, so the fake has no scripted words for it and must
  // answer as app::HumanError does.
  const base::Error plain = base::Error::New("store: запись не удалась");
  EXPECT_EQ(core.HumanError(plain), app::HumanError(plain));

  std::vector<FakeCore::CallRecord> records = core.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].call, (Call{"SetRegion", {"de"}}));
  EXPECT_TRUE(records[0].done);
  EXPECT_TRUE(records[0].failed);
  EXPECT_EQ(records[1].call, (Call{"SetAutostart", {true}})) << "a switch is recorded as one, not as text";
  EXPECT_TRUE(records[1].done);
  EXPECT_FALSE(records[1].failed);
}

TEST(FakeCore, AnOperationWithoutAContextOfItsOwnWaitsUntilStop) {
  FakeCore core;
  std::promise<void> entered;
  core.SetBehaviour("StopZapret", {.hook = [&](const base::Context&) { entered.set_value(); }, .delay = 1h});
  std::future<base::Error> stopped = std::async(std::launch::async, [&] { return core.StopZapret(); });
  // The hook runs before the delay, so from here the call is known to be inside StopZapret, and
  // the zero-timeout check below is a plain poll of a call still running.
  entered.get_future().wait();
  EXPECT_FALSE(core.WaitForCalls("StopZapret", 1, 0ms));

  // StopZapret takes no context, so its one-hour wait hangs on the core's own, which Stop ends.
  // Being cut short does not count as a failure: the call returns no error and its record is still
  // completed.
  core.Stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(core.WaitForCalls("StopZapret", 1, 0ms));
}

TEST(FakeCore, ACallThatAResetForgotLeavesTheNewRecordsAlone) {
  FakeCore core;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core.SetBehaviour("Connect", {.hook = [&](const base::Context&) {
    entered.set_value();
    released.wait();
  }});
  // Background is never cancelled, so only `release` lets this call go on. `entered` may be set
  // just once: Reset drops the hook, and the behaviour scripted after it has none, so the second
  // Connect does not touch the promise.
  std::thread late([&] { (void)core.Connect(base::Context::Background()); });
  entered.get_future().wait();

  core.Reset();
  core.SetBehaviour("Connect", {.error = base::Error::New("vpn: нет сети")});
  // This call takes index 0 of the new records, the index the late call had before the reset. The
  // late call ends without an error, so if it wrote to that index it would turn `failed` back to
  // false.
  EXPECT_TRUE(core.Connect(base::Context::Background()));
  release.set_value();
  late.join();

  std::vector<FakeCore::CallRecord> records = core.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].done);
  EXPECT_TRUE(records[0].failed) << "the forgotten call marked the record of the call after the reset";
}

}  // namespace
}  // namespace vantrel::ui
