/*
 * Tests the monitor in two ways. The first group calls Check directly, so fetch, decision and
 * report all happen on the test's thread and a hand-set clock can stand in for time. The second
 * group calls Start and answers the fetches of the polling task through a gate, which shows when a
 * check begins and when polling has ended. Reasons are gathered in a recorder that the test can
 * wait on. What the callbacks use is declared before the monitor, because its destructor joins a
 * task that may still be calling them.
 */
#include "quota/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "quota/test_support.h"

namespace vantrel::quota {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Gate;
using testing::kQuietSpell;
using testing::Recorder;
using testing::WallClock;

// A fixed origin for the rewarded-session cases, so their minutes do not depend on the real clock.
const base::Time kT0 = base::Time::FromUnix(1'700'000'000);

// The rewarded end stays zero, so these states can only ever lead to "quota_exhausted".
State Quota(int64_t total, int64_t remaining) { return State{total, remaining, {}}; }

using Reasons = std::vector<std::string>;

TEST(MonitorTest, DefaultsAreFilledIn) {
  Monitor monitor(MonitorOptions{});
  EXPECT_EQ(monitor.options().Interval, 60s);
  ASSERT_TRUE(monitor.options().PremiumActive);
  EXPECT_FALSE(monitor.options().PremiumActive());
  ASSERT_TRUE(monitor.options().Now);
  // The two clock readings are taken at different moments, so they are compared with a wide margin
  // and not for equality.
  EXPECT_LT(std::chrono::abs(monitor.options().Now().Sub(base::Time::Now())), 1min);
  EXPECT_FALSE(monitor.Check(Context::Background())) << "no fetch, no report";

  // A negative interval is treated like an unset one, while the positive 7ms below is kept as
  // given.
  Monitor negative(MonitorOptions{.Interval = -5s});
  EXPECT_EQ(negative.options().Interval, 60s);
  Monitor given(MonitorOptions{.Interval = 7ms});
  EXPECT_EQ(given.options().Interval, 7ms);
}

TEST(MonitorTest, CheckReportsAnExhaustedFreeQuota) {
  struct Case {
    const char* name;
    State state;
    bool premium;
    std::optional<std::string> reason;
    // PremiumActive is asked only after the quota is found exhausted, so the rows with bytes left
    // or no quota expect no call at all.
    bool premium_asked;
  };
  // A total of zero or less means that no quota applies, whatever remains: -5 with -1 left is not
  // exhausted, while 100 with -3 left is.
  const Case cases[] = {
      {"no quota applies", Quota(0, 0), false, std::nullopt, false},
      {"negative total", Quota(-5, -1), false, std::nullopt, false},
      {"room left", Quota(100, 1), false, std::nullopt, false},
      {"used up", Quota(100, 0), false, "quota_exhausted", true},
      {"overdrawn", Quota(100, -3), false, "quota_exhausted", true},
      {"used up but premium", Quota(100, 0), true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder<std::string> reasons;
    int asked = 0;
    Monitor monitor(MonitorOptions{
        .Fetch = [&](const Context&) -> base::Result<State> { return c.state; },
        .PremiumActive =
            [&] {
              ++asked;
              return c.premium;
            },
        .OnExpired = [&](const std::string& reason) { reasons.Add(reason); },
    });
    // Check answers true exactly when a reason is expected here, as each case makes a single check
    // on a new monitor.
    EXPECT_EQ(monitor.Check(Context::Background()), c.reason.has_value());
    EXPECT_EQ(reasons.Values(), c.reason ? Reasons{*c.reason} : Reasons{});
    EXPECT_EQ(asked > 0, c.premium_asked);
  }
}

TEST(MonitorTest, ReportsOncePerRunAndAgainAfterStop) {
  Recorder<std::string> reasons;
  Monitor monitor(MonitorOptions{
      .Fetch = [](const Context&) -> base::Result<State> { return Quota(100, 0); },
      .OnExpired = [&](const std::string& reason) { reasons.Add(reason); },
  });
  EXPECT_TRUE(monitor.Check(Context::Background()));
  // The second and third checks still fetch, then find the expiry recorded and answer true without
  // calling OnExpired again.
  EXPECT_TRUE(monitor.Check(Context::Background())) << "still expired";
  EXPECT_TRUE(monitor.Check(Context::Background()));
  EXPECT_EQ(reasons.size(), 1u);

  // Start was never called, yet Stop still clears the recorded expiry and moves to a new run, so
  // the next check may report.
  monitor.Stop();
  EXPECT_TRUE(monitor.Check(Context::Background()));
  EXPECT_EQ(reasons.Values(), (Reasons{"quota_exhausted", "quota_exhausted"}));
}

TEST(MonitorTest, FailedFetchNeverReports) {
  std::atomic<bool> premium_asked{false};
  Recorder<std::string> reasons;
  Monitor monitor(MonitorOptions{
      .Fetch = [](const Context&) -> base::Result<State> { return base::Error::New("api: network down"); },
      .PremiumActive =
          [&] {
            premium_asked = true;
            return false;
          },
      .OnExpired = [&](const std::string& reason) { reasons.Add(reason); },
  });
  EXPECT_FALSE(monitor.Check(Context::Background()));
  EXPECT_EQ(reasons.size(), 0u);
  // A failed fetch returns before the quota is looked at, so the premium question is never
  // reached.
  EXPECT_FALSE(premium_asked.load());
}

// Rewarded free sessions: each case is a run of checks on one monitor with a hand-set wall clock.
TEST(MonitorTest, RewardedSessionRule) {
  struct Step {
    std::chrono::minutes at;                      // clock, from kT0
    State quota;                                  // RewardedExpiresAt is set from `expires`
    std::optional<std::chrono::minutes> expires;  // from kT0; none: no rewarded session
    std::string reason;                           // reported by this check; empty: none
    bool stop_first = false;                      // Stop (a new run) before this check
    bool premium = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const State room = Quota(1000, 500);
  const State used_up = Quota(1000, 0);
  // A rewarded end is taken up only if it lies ahead of the clock or an earlier check of the run
  // already took one up. In the cut-short case the check at 0 takes up minute 30; at 5 the end has
  // become minute 4, which replaces it although it is past, so the reason is "lease_expired". With
  // an end at -10 nothing is ever taken up, and an exhausted quota is reported as
  // "quota_exhausted".
  const Case cases[] = {
      {"an ended lease with bytes left ends nothing",
       {{0min, room, 10min, ""}, {10min, room, 10min, ""}, {20min, room, 10min, ""}}},
      {"an ended lease with the quota used up, then a reconnection",
       {{0min, room, 10min, ""}, {12min, used_up, 10min, "lease_expired"}, {13min, used_up, 10min, "quota_exhausted", true}}},
      {"an end already past when first seen is an old session and ends nothing",
       {{0min, room, -10min, ""}, {30min, room, -10min, ""}, {90min, room, -10min, ""}}},
      {"an old end does not hide an exhausted quota", {{0min, used_up, -10min, "quota_exhausted"}}},
      {"a running lease does not hold back an exhausted quota", {{0min, used_up, 10min, "quota_exhausted"}}},
      {"the field cleared after the lease was seen",
       {{0min, room, 10min, ""}, {5min, room, {}, ""}, {11min, used_up, {}, "lease_expired"}}},
      {"an extended lease runs to its new end",
       {{0min, room, 10min, ""}, {9min, room, 20min, ""}, {15min, used_up, 20min, "quota_exhausted"}}},
      {"a lease cut short by the backend", {{0min, room, 30min, ""}, {5min, used_up, 4min, "lease_expired"}}},
      {"premium keeps its session", {{0min, room, 10min, "", false, true}, {20min, used_up, 10min, "", false, true}}},
      {"a new run forgets the lease of the old one",
       {{0min, room, 10min, ""}, {20min, used_up, 10min, "quota_exhausted", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallClock clock(kT0);
    State current;
    bool premium = false;
    Recorder<std::string> reasons;
    Monitor monitor(MonitorOptions{
        .Fetch = [&](const Context&) -> base::Result<State> { return current; },
        .PremiumActive = [&] { return premium; },
        .OnExpired = [&](const std::string& reason) { reasons.Add(reason); },
        .Now = [&] { return clock.Now(); },
    });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Stop must come before the check, since it is what makes the monitor forget the lease and
      // the expiry of the steps before.
      if (step.stop_first) monitor.Stop();
      clock.Set(step.at);
      current = step.quota;
      current.RewardedExpiresAt = step.expires ? kT0.Add(*step.expires) : base::Time();
      premium = step.premium;
      // The recorder keeps the reasons of earlier steps, so only those added after this count
      // belong to this step.
      const size_t before = reasons.size();
      // Check would also answer true for an expiry reported earlier in the same run. No case makes
      // such a check, so true and a new reason go together here.
      EXPECT_EQ(monitor.Check(Context::Background()), !step.reason.empty());
      const Reasons got = reasons.Values();
      EXPECT_EQ(Reasons(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                step.reason.empty() ? Reasons{} : Reasons{step.reason});
    }
  }
}

// A fetch answered by the test, so the polling task moves one check at a time.
struct GatedMonitor {
  // The callbacks hold `this`, so the object must stay where it was built. They are only stored
  // here and first run after Start or Check.
  explicit GatedMonitor(base::Duration interval, bool premium = false)
      : monitor(MonitorOptions{
            .Fetch = [this](const Context& ctx) -> base::Result<State> {
              std::optional<State> state = fetches.Call(ctx);
              // Without an answer the context's error goes back as a failed fetch, which the
              // monitor never reports.
              if (!state) return ctx.Err();
              return *state;
            },
            .PremiumActive = [premium] { return premium; },
            .OnExpired = [this](const std::string& reason) { reasons.Add(reason); },
            .Interval = interval,
        }) {}

  Gate<State> fetches;
  Recorder<std::string> reasons;
  Monitor monitor;  // last: its task uses the two above until it is gone
};

TEST(MonitorTest, ExhaustedQuotaReportsOnceAndPollingEndsAtTheNextTick) {
  GatedMonitor m(1ms);
  m.monitor.Start(Context::Background());
  ASSERT_TRUE(m.fetches.Answer(Quota(100, 0)));  // the check at once
  ASSERT_TRUE(m.reasons.AwaitSize(1));
  // The monitor fetches before it looks at the recorded expiry, so even the check that ends
  // polling needs an answer. That makes two fetches in all but one reason.
  ASSERT_TRUE(m.fetches.Answer(Quota(100, 0)));  // the first tick
  EXPECT_FALSE(m.fetches.AwaitCall(kQuietSpell)) << "polling went on after the expiry";
  EXPECT_EQ(m.fetches.calls(), 2u);
  EXPECT_EQ(m.reasons.Values(), Reasons{"quota_exhausted"});
}

TEST(MonitorTest, PollingGoesOnWhileNothingExpires) {
  struct Case {
    const char* name;
    State fetched;
    bool premium;
  };
  const Case cases[] = {
      {"premium with an exhausted quota", Quota(100, 0), true},
      {"no quota applies", Quota(0, 0), false},
      {"room left", Quota(100, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedMonitor m(1ms, c.premium);
    m.monitor.Start(Context::Background());
    // The first answer serves the check at once and the other nine serve ticks, so a run that
    // ended early would leave one of them without a fetch.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.fetches.Answer(c.fetched)) << "polling stopped at check " << i;
    m.monitor.Stop();
    EXPECT_EQ(m.reasons.size(), 0u);
  }
}

TEST(MonitorTest, FetchFailingAtEveryTickNeverReports) {
  std::atomic<int> fetches{0};
  Recorder<int> ticks;
  Recorder<std::string> reasons;
  Monitor monitor(MonitorOptions{
      .Fetch = [&](const Context&) -> base::Result<State> {
        // This runs on the polling task; the recorder lets the test's thread wait for a number of
        // fetches instead of sleeping.
        ticks.Add(++fetches);
        return base::Error::New("api: 503");
      },
      .OnExpired = [&](const std::string& reason) { reasons.Add(reason); },
      .Interval = 1ms,
  });
  monitor.Start(Context::Background());
  // Twenty fetches are the check at once and nineteen ticks, so no failure along the way ended the
  // task.
  ASSERT_TRUE(ticks.AwaitSize(20)) << "polling stopped";
  monitor.Stop();
  EXPECT_EQ(reasons.size(), 0u);
}

TEST(MonitorTest, StartTwiceRunsOneTask) {
  // With an hour between ticks, a second fetch during the test could come only from a second task.
  GatedMonitor m(1h);
  m.monitor.Start(Context::Background());
  // The first run still holds its cancel function, so this call returns without starting a task or
  // a new run.
  m.monitor.Start(Context::Background());
  ASSERT_TRUE(m.fetches.Answer(Quota(100, 0)));
  ASSERT_TRUE(m.reasons.AwaitSize(1));
  EXPECT_FALSE(m.fetches.AwaitCall(kQuietSpell)) << "a second task checked at once too";
  EXPECT_EQ(m.fetches.calls(), 1u);
  EXPECT_EQ(m.fetches.most_at_once(), 1u);
}

TEST(MonitorTest, StopThenStartMayReportAgain) {
  GatedMonitor m(1h);
  m.monitor.Start(Context::Background());
  ASSERT_TRUE(m.fetches.Answer(Quota(100, 0)));
  // The report has to arrive before Stop. If Stop came between the answer and the report, the
  // check would belong to an old run and its expiry would be dropped.
  ASSERT_TRUE(m.reasons.AwaitSize(1));
  m.monitor.Stop();
  m.monitor.Stop();  // twice is harmless
  m.monitor.Start(Context::Background());
  ASSERT_TRUE(m.fetches.Answer(Quota(100, 0)));
  // The recorder still holds the first reason, so the second run's report brings it to two. Both
  // come from the checks at once, as no tick falls within the hour.
  ASSERT_TRUE(m.reasons.AwaitSize(2));
  EXPECT_EQ(m.reasons.Values(), (Reasons{"quota_exhausted", "quota_exhausted"}));
}

TEST(MonitorTest, StopWithoutStartIsHarmless) {
  GatedMonitor m(1ms);
  // There is no cancel function to call yet, so Stop only resets the state and moves the run
  // number on.
  m.monitor.Stop();
  m.monitor.Stop();
  EXPECT_EQ(m.fetches.calls(), 0u);
}

// Stop does not wait for a fetch in flight; what that fetch finds afterwards is not reported.
TEST(MonitorTest, AFetchThatOutlivesStopReportsNothing) {
  Gate<State> fetches;
  Recorder<std::string> reasons;
  // Held by pointer so that the test can destroy the monitor, and so join its task, before it
  // reads the reasons.
  auto monitor = NewMonitor(MonitorOptions{
      .Fetch = [&](const Context&) -> base::Result<State> {
        return *fetches.Call(Context::Background());  // deaf to the cancellation
      },
      .OnExpired = [&](const std::string& reason) { reasons.Add(reason); },
      .Interval = 1h,
  });
  monitor->Start(Context::Background());
  // Makes sure that Stop falls in the middle of a fetch, which is the case under test.
  ASSERT_TRUE(fetches.AwaitCall());
  monitor->Stop();
  // The answer must come before the reset: the destructor waits for the task, and the task waits
  // here without heeding the cancellation.
  ASSERT_TRUE(fetches.Answer(Quota(100, 0)));
  monitor.reset();  // joins the task
  // Start made this run 1 and Stop moved the number to 2, so the check that still carries 1 ends
  // before it judges the quota. After the join nothing can be added later.
  EXPECT_EQ(reasons.size(), 0u);
}

TEST(MonitorTest, EndOfTheStartContextEndsPolling) {
  GatedMonitor m(1ms);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  m.monitor.Start(ctx);
  // Five bytes left keep the run going, so only the cancellation below can end it.
  ASSERT_TRUE(m.fetches.Answer(Quota(100, 5)));
  cancel();
  // Cancelling the context does not change the run number as Stop does, so an exhausted quota that
  // still got through would be reported and show up in the count below.
  EXPECT_FALSE(m.fetches.Answer(Quota(100, 0), kQuietSpell)) << "polling outlived its context";
  EXPECT_EQ(m.reasons.size(), 0u);
}

}  // namespace
}  // namespace vantrel::quota
