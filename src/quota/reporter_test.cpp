#include "quota/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quota/test_support.h"

namespace vantrel::quota {

// Readable failure messages.
std::ostream& operator<<(std::ostream& out, const Counters& c) { return out << "(" << c.Up << ", " << c.Down << ")"; }
std::ostream& operator<<(std::ostream& out, const Speed& s) { return out << "(" << s.Up << ", " << s.Down << ")/s"; }

namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Gate;
using testing::kQuietSpell;
using testing::Recorder;
using testing::SteadyClock;

const base::Error kNetworkDown = base::Error::New("api: network down");
const base::Error kRefused = base::Error::New("api: HTTP 400");

struct Figures {
  Counters session;
  Speed speed;
};

TEST(ReporterTest, DefaultsAreFilledIn) {
  auto reporter = NewReporter(ReporterOptions{});
  EXPECT_EQ(reporter->options().Interval, 30s);
  EXPECT_EQ(reporter->options().ByteCeiling, 16 * 1024 * 1024);
  EXPECT_EQ(reporter->options().SampleInterval, 2s);
  ASSERT_TRUE(reporter->options().Now);
  // Without a reader or a sender there is nothing to sample or send.
  reporter->Tick(Context::Background());
  reporter->flush(Context::Background());
  EXPECT_EQ(reporter->Pending(), Counters{});

  Reporter negative(ReporterOptions{.Interval = -1s, .ByteCeiling = -5, .SampleInterval = -1ms});
  EXPECT_EQ(negative.options().Interval, 30s);
  EXPECT_EQ(negative.options().ByteCeiling, 16 * 1024 * 1024);
  EXPECT_EQ(negative.options().SampleInterval, 2s);
}

TEST(ReporterTest, BacklogStartsThePendingBytes) {
  struct Case {
    Counters backlog;
    Counters pending;
  };
  const Case cases[] = {{{-10, 300}, {0, 300}}, {{-1, -1}, {0, 0}}, {{7, 8}, {7, 8}}, {{0, 0}, {0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "backlog " << c.backlog);
    Reporter reporter(ReporterOptions{.Backlog = c.backlog});
    EXPECT_EQ(reporter.Pending(), c.pending);
  }
}

// Samples taken by hand on a reporter that was never started, with a hand-set clock.
TEST(ReporterTest, SamplesTurnCountersIntoDeltasTotalsAndSpeed) {
  struct Sample {
    base::Duration at;
    base::Result<Counters> read;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    Counters totals;  // pending and session alike
    Speed speed;      // of the last good sample
  };
  const Case cases[] = {
      {"the first sample counts everything at speed 0", {{0s, Counters{500, 1500}}}, {500, 1500}, {0, 0}},
      {"an engine restart counts the new value",
       {{0s, Counters{5000, 9000}}, {2s, Counters{100, 200}}},
       {5100, 9200},
       {50, 100}},
      {"4000 bytes down in 2 s", {{0s, Counters{0, 0}}, {2s, Counters{1000, 4000}}}, {1000, 4000}, {500, 2000}},
      {"speed is truncated to whole bytes", {{0s, Counters{0, 0}}, {3s, Counters{10, 20}}}, {10, 20}, {3, 6}},
      {"fractions of a second count", {{0s, Counters{0, 0}}, {500ms, Counters{10, 4000}}}, {10, 4000}, {20, 8000}},
      {"no time passed gives speed 0", {{0s, Counters{0, 0}}, {0s, Counters{10, 10}}}, {10, 10}, {0, 0}},
      {"negative counters count as nothing", {{0s, Counters{-5, 7}}}, {0, 7}, {0, 0}},
      {"a restart to a negative value counts nothing",
       {{0s, Counters{100, 100}}, {1s, Counters{-1, 50}}},
       {100, 150},
       {0, 50}},
      {"a failed read is skipped and the next good one covers the gap",
       {{0s, Counters{100, 100}}, {2s, kNetworkDown}, {4s, Counters{300, 500}}},
       {300, 500},
       {50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteadyClock clock(base::Clock::now());
    size_t next = 0;
    Recorder<Figures> figures;
    Reporter reporter(ReporterOptions{
        .Read =
            [&](const Context&) {
              clock.Set(c.samples[next].at);
              return c.samples[next++].read;
            },
        .OnSession =
            [&](Counters session, Speed speed) {
              figures.Add({session, speed});
            },
        .Now = [&] { return clock.Now(); },
    });
    size_t good = 0;
    for (const Sample& sample : c.samples) {
      reporter.Tick(Context::Background());
      good += sample.read.ok() ? 1 : 0;
    }
    EXPECT_EQ(reporter.Pending(), c.totals);
    const std::vector<Figures> got = figures.Values();
    ASSERT_EQ(got.size(), good) << "OnSession follows every good sample and nothing else";
    EXPECT_EQ(got.back().session, c.totals);
    EXPECT_EQ(got.back().speed, c.speed);
  }
}

// One flush after a sample of (100, 200). The sender counts (30, 40) more while it sends, which
// it can only do if it is not called under the reporter's lock.
TEST(ReporterTest, FlushKeepsOrDropsAFailedBatch) {
  struct Case {
    const char* name;
    base::Error result;
    bool permanent_test;  // a Permanent that accepts kRefused is given
    bool context_ended;
    Counters pending;  // after the flush
  };
  const Case cases[] = {
      {"success", {}, true, false, {30, 40}},
      {"an ordinary failure keeps the batch", kNetworkDown, true, false, {130, 240}},
      {"a permanent failure drops it", kRefused, true, false, {30, 40}},
      {"without Permanent every failure is retried", kRefused, false, false, {130, 240}},
      {"a failure after our context ended is kept", kRefused, true, true, {130, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters engine{100, 200};
    std::vector<Counters> sent;
    std::optional<Counters> pending_while_sending;
    Reporter* self = nullptr;
    Reporter reporter(ReporterOptions{
        .Read = [&](const Context&) -> base::Result<Counters> { return engine; },
        .Send =
            [&](const Context& ctx, int64_t up, int64_t down) {
              sent.push_back({up, down});
              pending_while_sending = self->Pending();
              engine = Counters{130, 240};
              self->Tick(ctx);
              return c.result;
            },
        .Permanent = c.permanent_test ? std::function<bool(const base::Error&)>(
                                            [](const base::Error& err) { return err.Is(kRefused); })
                                      : nullptr,
    });
    self = &reporter;
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    if (c.context_ended) cancel();
    reporter.Tick(ctx);
    reporter.flush(ctx);
    EXPECT_EQ(sent, std::vector<Counters>{Counters(100, 200)});
    EXPECT_EQ(pending_while_sending, Counters(0, 0)) << "the batch in flight is out of the pending bytes";
    EXPECT_EQ(reporter.Pending(), c.pending);

    // The next send carries whatever is pending as one batch.
    sent.clear();
    reporter.flush(Context::Background());
    EXPECT_EQ(sent, std::vector<Counters>{c.pending});
  }
}

TEST(ReporterTest, NothingIsSentWhenNothingIsPending) {
  int sends = 0;
  Reporter reporter(ReporterOptions{
      .Read = [](const Context&) -> base::Result<Counters> {
        return Counters{0, 0};
      },
      .Send =
          [&](const Context&, int64_t, int64_t) {
            ++sends;
            return base::Error();
          },
  });
  reporter.flush(Context::Background());
  reporter.Tick(Context::Background());
  reporter.flush(Context::Background());
  EXPECT_EQ(sends, 0);

  // Without a sender the pending bytes simply stay.
  Reporter silent(ReporterOptions{.Backlog = {5, 6}});
  silent.flush(Context::Background());
  EXPECT_EQ(silent.Pending(), Counters(5, 6));
}

TEST(ReporterTest, PendingOverCeiling) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t ceiling;
    Counters pending;
    bool over;
  };
  const Case cases[] = {
      {0, {16 * kMiB - 1, 0}, false}, {0, {8 * kMiB, 8 * kMiB}, true}, {-3, {16 * kMiB, 0}, true},
      {100, {60, 39}, false},         {100, {60, 40}, true},           {100, {0, 500}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ceiling " << c.ceiling << ", pending " << c.pending);
    Reporter reporter(ReporterOptions{.ByteCeiling = c.ceiling, .Backlog = c.pending});
    EXPECT_EQ(reporter.pendingOverCeiling(), c.over);
  }
}

TEST(ReporterTest, StopOfANeverStartedReporterDoesNothing) {
  std::atomic<int> calls{0};
  Reporter reporter(ReporterOptions{
      .Read = [&](const Context&) -> base::Result<Counters> {
        ++calls;
        return Counters{1, 1};
      },
      .Send =
          [&](const Context&, int64_t, int64_t) {
            ++calls;
            return base::Error();
          },
      .Backlog = {10, 10},
  });
  reporter.Stop(Context::Background());
  reporter.Stop(Context::Background());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(reporter.Pending(), Counters(10, 10));
}

// A reporter whose reads the test answers one by one; each answer also sets the clock, so the
// sampling task runs on the test's time and steps exactly as the test says.
struct Reading {
  Counters counters;
  base::Duration at;
};

struct Batch {
  Counters bytes;
  base::Duration at;
  bool operator==(const Batch&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Batch& b) {
  return out << b.bytes << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(b.at).count() << "ms";
}

class GatedReporter {
 public:
  explicit GatedReporter(ReporterOptions opts) {
    opts.Read = [this](const Context& ctx) -> base::Result<Counters> {
      std::optional<Reading> reading = reads.Call(ctx);
      if (!reading) return ctx.Err();
      clock.Set(reading->at);
      return reading->counters;
    };
    opts.Send = [this](const Context&, int64_t up, int64_t down) {
      sends.Add(Batch{{up, down}, clock.Now() - start});
      return base::Error();
    };
    opts.Now = [this] { return clock.Now(); };
    reporter = NewReporter(std::move(opts));
  }

  const base::Clock::time_point start = base::Clock::now();
  SteadyClock clock{start};
  Gate<Reading> reads;
  Recorder<Batch> sends;
  std::unique_ptr<Reporter> reporter;  // last: its task uses the fields above
};

// Two-second samples, a 30 s send period and a ceiling of 1000 bytes, with the final Stop.
TEST(ReporterTest, SamplingTaskSendsOnThePeriodOrEarlierAtTheCeiling) {
  GatedReporter g(ReporterOptions{.Interval = 30s, .ByteCeiling = 1000, .SampleInterval = 1ms});
  struct Step {
    int at_seconds;
    Counters counters;
    std::optional<Counters> sent;  // by the tick of this sample
  };
  std::vector<Step> steps = {
      {0, {0, 0}, {}},  // the sample taken at once; the period counts from here
      {2, {50, 50}, {}},
      {4, {100, 100}, {}},
      {6, {500, 500}, Counters{500, 500}},  // 1000 pending: sent now, not at 30 s
  };
  Counters engine{500, 500};
  for (int t = 8; t <= 34; t += 2) {  // 30 s after the start passes without a send
    engine = Counters{engine.Up + 5, engine.Down + 5};
    steps.push_back({t, engine, {}});
  }
  engine = Counters{engine.Up + 5, engine.Down + 5};
  steps.push_back({36, engine, Counters{75, 75}});                     // 30 s after the early send
  for (int t = 38; t <= 66; t += 2) steps.push_back({t, engine, {}});  // nothing new: no send at 66 s

  g.reporter->Start(Context::Background());
  std::vector<Batch> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "sample at " << step.at_seconds << " s");
    ASSERT_TRUE(g.reads.Answer(Reading{step.counters, std::chrono::seconds(step.at_seconds)}));
    if (step.sent) expected.push_back(Batch{*step.sent, std::chrono::seconds(step.at_seconds)});
    ASSERT_TRUE(g.reads.AwaitCall()) << "sampling stopped";  // the tick, send included, is over
    EXPECT_EQ(g.sends.Values(), expected);
  }

  // Stop ends the task (its waiting read is cancelled), then reads once more and sends.
  const size_t before = g.reads.calls();
  std::thread stopper([&] { g.reporter->Stop(Context::Background()); });
  ASSERT_TRUE(g.reads.AwaitCalls(before + 1));  // Stop's own read, so the answer cannot go to the task
  ASSERT_TRUE(g.reads.Answer(Reading{Counters{engine.Up + 7, engine.Down + 9}, 67s}));
  stopper.join();
  expected.push_back(Batch{{7, 9}, 67s});
  EXPECT_EQ(g.sends.Values(), expected);
  EXPECT_EQ(g.reads.most_at_once(), 1u) << "Stop's sample overlapped the task's";
  EXPECT_EQ(g.reporter->Pending(), Counters(0, 0));

  g.reporter->Stop(Context::Background());  // a second Stop does nothing
  EXPECT_FALSE(g.reads.AwaitCall(kQuietSpell));
}

TEST(ReporterTest, StartTwiceRunsOneTask) {
  GatedReporter g(ReporterOptions{.SampleInterval = 1h});
  g.reporter->Start(Context::Background());
  g.reporter->Start(Context::Background());
  ASSERT_TRUE(g.reads.Answer(Reading{{1, 1}, 0s}));
  EXPECT_FALSE(g.reads.AwaitCall(kQuietSpell)) << "a second task sampled at once too";
  EXPECT_EQ(g.reads.calls(), 1u);
}

// A restart clears the session figures but keeps what was not sent.
TEST(ReporterTest, StartAgainClearsTheSessionAndKeepsPendingBytes) {
  Recorder<Figures> figures;
  Reporter reporter(ReporterOptions{
      .Read = [](const Context&) -> base::Result<Counters> {
        return Counters{100, 200};
      },
      .SampleInterval = 1ms,
      .OnSession =
          [&](Counters session, Speed speed) {
            figures.Add({session, speed});
          },
  });
  reporter.Start(Context::Background());
  ASSERT_TRUE(figures.AwaitSize(3));
  reporter.Stop(Context::Background());
  EXPECT_EQ(reporter.Pending(), Counters(100, 200));
  EXPECT_EQ(figures.Values().back().session, Counters(100, 200));

  const size_t before = figures.size();
  reporter.Start(Context::Background());
  ASSERT_TRUE(figures.AwaitSize(before + 1));
  reporter.Stop(Context::Background());
  EXPECT_EQ(reporter.Pending(), Counters(200, 400)) << "the first sample of a run counts everything again";
  EXPECT_EQ(figures.Values().back().session, Counters(100, 200));
}

// Stop's last send is bounded by its context; what it could not send is the next reporter's backlog.
TEST(ReporterTest, StopSendsWithinItsContextAndLeavesTheRestPending) {
  Recorder<Figures> figures;
  std::vector<Counters> attempts;  // Send runs on Stop's task only: the task never reaches a send time
  Reporter first(ReporterOptions{
      .Read = [](const Context&) -> base::Result<Counters> {
        return Counters{100, 200};
      },
      .Send = [&](const Context& ctx, int64_t up, int64_t down) -> base::Error {
        attempts.push_back({up, down});
        ctx.SleepFor(1h);  // a backend that never answers
        return ctx.Err();
      },
      .SampleInterval = 1h,
      .OnSession =
          [&](Counters session, Speed speed) {
            figures.Add({session, speed});
          },
      .Backlog = {1, 2},
  });
  first.Start(Context::Background());
  ASSERT_TRUE(figures.AwaitSize(1));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 50ms);
  first.Stop(ctx);
  EXPECT_EQ(attempts, std::vector<Counters>{Counters(101, 202)});
  const Counters leftover = first.Pending();
  EXPECT_EQ(leftover, Counters(101, 202));

  std::vector<Counters> sent;
  Reporter next(ReporterOptions{
      .Read = [](const Context&) -> base::Result<Counters> {
        return Counters{10, 20};
      },  // a new engine
      .Send =
          [&](const Context&, int64_t up, int64_t down) {
            sent.push_back({up, down});
            return base::Error();
          },
      .Backlog = leftover,
  });
  next.Tick(Context::Background());
  next.flush(Context::Background());
  EXPECT_EQ(sent, std::vector<Counters>{Counters(111, 222)});
  EXPECT_EQ(next.Pending(), Counters(0, 0));
}

// A report the task has on its way when Stop comes may already be the backend's: Stop lets it
// finish instead of cutting it off and sending the same bytes again.
TEST(ReporterTest, AReportUnderWayAtStopFinishesAndIsNotSentTwice) {
  std::mutex mu;
  std::vector<Counters> received;  // what reached the backend, answered or not
  std::promise<void> onTheWay;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> first{true};
  Reporter reporter(ReporterOptions{
      .Read = [](const Context&) -> base::Result<Counters> {
        return Counters{100, 0};
      },
      .Send = [&](const Context& ctx, int64_t up, int64_t down) -> base::Error {
        {
          std::lock_guard lock(mu);
          received.push_back({up, down});
        }
        if (first.exchange(false)) {
          onTheWay.set_value();
          answered.wait();
        }
        return ctx.Err();
      },
      .Interval = 1ms,
      .SampleInterval = 1ms,
  });
  reporter.Start(Context::Background());
  onTheWay.get_future().wait();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    reporter.Stop(Context::Background());
    stopped = true;
  });
  std::this_thread::sleep_for(kQuietSpell);
  EXPECT_FALSE(stopped) << "Stop did not wait for the report on its way";
  answer.set_value();
  stopper.join();

  std::lock_guard lock(mu);
  EXPECT_EQ(received, std::vector<Counters>{Counters(100, 0)});
  EXPECT_EQ(reporter.Pending(), Counters(0, 0));
}

// A report the task has on its way may hold the whole of Stop's limit. The last sample is read
// from the engine before that, so what it counts is sent or stays pending: every byte the engine
// counted is either accepted by the backend or still pending after Stop.
TEST(ReporterTest, StopReadsTheLastSampleBeforeAReportOnItsWaySpendsTheLimit) {
  struct Case {
    const char* name;
    std::optional<base::Error> answer;  // to the report on its way; none: it holds until the limit is spent
    Counters pending;                   // after Stop
  };
  const Case cases[] = {
      {"the report on its way holds the whole limit", std::nullopt, {170, 30}},
      {"the report on its way is accepted in time", base::Error(), {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    Counters engine{100, 0};
    Counters accepted;
    Recorder<Counters> reads;
    Gate<base::Error> backend;
    Reporter reporter(ReporterOptions{
        .Read = [&](const Context& ctx) -> base::Result<Counters> {
          // The engine's counters are read over HTTP bound to the context.
          if (ctx.Done()) return ctx.Err();
          std::lock_guard lock(mu);
          reads.Add(engine);
          return engine;
        },
        .Send = [&](const Context& ctx, int64_t up, int64_t down) -> base::Error {
          std::optional<base::Error> answer = backend.Call(ctx);
          if (!answer) return ctx.Err();
          if (!*answer) {
            std::lock_guard lock(mu);
            accepted = Counters{accepted.Up + up, accepted.Down + down};
          }
          return *answer;
        },
        .Interval = 1ms,
        .SampleInterval = 1ms,
    });
    reporter.Start(Context::Background());
    ASSERT_TRUE(backend.AwaitCall());  // (100, 0) is on its way and holds the task
    const size_t readsBefore = reads.size();
    {
      std::lock_guard lock(mu);
      engine = Counters{170, 30};  // counted after the task's last sample
    }

    auto [limit, spendLimit] = base::WithCancel(Context::Background());
    std::thread stopper([&reporter, limit = limit] { reporter.Stop(limit); });
    EXPECT_TRUE(reads.AwaitSize(readsBefore + 1)) << "Stop did not read the engine while its limit lasted";
    if (c.answer) {
      ASSERT_TRUE(backend.Answer(*c.answer));      // the report on its way
      ASSERT_TRUE(backend.Answer(base::Error()));  // Stop's last send
    } else {
      spendLimit();
    }
    stopper.join();

    const Counters pending = reporter.Pending();
    EXPECT_EQ(pending, c.pending);
    std::lock_guard lock(mu);
    EXPECT_EQ(Counters(accepted.Up + pending.Up, accepted.Down + pending.Down), engine) << "a counted byte was lost";
  }
}

// The sampling task against a stream of readings (growth, engine restarts, failed reads) and
// sends that fail at random, some of them cancelled by Stop while in flight, over three sessions
// that hand their leftovers on as the next backlog: every counted byte is accepted exactly once
// or still pending.
TEST(ReporterTest, NoCountedByteIsLostOrCountedTwice) {
  std::mutex mu;  // guards everything below; the reader and the sender run on different tasks
  std::mt19937_64 rng(20240611);
  auto roll = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  Counters engine;    // what the engine shows
  Counters counted;   // bytes the engine's readings made new
  Counters accepted;  // bytes the backend accepted
  int sends = 0;
  int failures = 0;
  std::atomic<int> sending{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> empty_batch{false};

  const Counters initial_backlog{123, 0};
  Counters backlog{123, -7};
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(::testing::Message() << "session " << session);
    {
      std::lock_guard lock(mu);
      engine = Counters{};  // each session runs a new engine
    }
    Recorder<int> reads;
    Reporter* self = nullptr;
    std::atomic<bool> pending_went_negative{false};
    Reporter reporter(ReporterOptions{
        .Read = [&](const Context&) -> base::Result<Counters> {
          std::lock_guard lock(mu);
          reads.Add(0);
          const int64_t kind = roll(100);
          if (kind < 10) return kNetworkDown;
          // The engine restarted since the last reading. Only a restart that leaves the counters
          // below the last ones can be told from growth.
          if (kind < 13 && engine.Up > 0 && engine.Down > 0) {
            engine = Counters{roll(static_cast<uint64_t>(engine.Up)), roll(static_cast<uint64_t>(engine.Down))};
            counted = Counters{counted.Up + engine.Up, counted.Down + engine.Down};
            return engine;
          }
          const Counters more{roll(5000), roll(5000)};
          engine = Counters{engine.Up + more.Up, engine.Down + more.Down};
          counted = Counters{counted.Up + more.Up, counted.Down + more.Down};
          return engine;
        },
        .Send = [&](const Context& ctx, int64_t up, int64_t down) -> base::Error {
          if (sending.fetch_add(1) != 0) overlapped = true;
          if (up == 0 && down == 0) empty_batch = true;
          int64_t kind;
          {
            std::lock_guard lock(mu);
            kind = roll(100);
            ++sends;
          }
          base::Error result;
          if (kind < 30) {
            result = kNetworkDown;
          } else if (kind < 40 && !ctx.SleepFor(3ms)) {
            result = ctx.Err();  // cancelled in flight
          }
          {
            std::lock_guard lock(mu);
            if (result) {
              ++failures;
            } else {
              accepted = Counters{accepted.Up + up, accepted.Down + down};
            }
          }
          sending.fetch_sub(1);
          return result;
        },
        .Interval = 5ms,
        .ByteCeiling = 40000,
        .SampleInterval = 1ms,
        .OnSession =
            [&](Counters, Speed) {
              const Counters p = self->Pending();  // callbacks run outside the reporter's lock
              if (p.Up < 0 || p.Down < 0) pending_went_negative = true;
            },
        .Permanent = [](const base::Error& err) { return err.Is(kRefused); },
        .Backlog = backlog,
    });
    self = &reporter;

    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) {
        const Counters p = reporter.Pending();
        if (p.Up < 0 || p.Down < 0) pending_went_negative = true;
        (void)reporter.pendingOverCeiling();
        std::this_thread::yield();
      }
    });
    reporter.Start(Context::Background());
    ASSERT_TRUE(reads.AwaitSize(150));
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
    reporter.Stop(ctx);
    watching = false;
    watcher.join();

    backlog = reporter.Pending();
    EXPECT_FALSE(pending_went_negative.load());
    std::lock_guard lock(mu);
    EXPECT_EQ(accepted.Up + backlog.Up, initial_backlog.Up + counted.Up);
    EXPECT_EQ(accepted.Down + backlog.Down, initial_backlog.Down + counted.Down);
  }
  EXPECT_FALSE(overlapped.load()) << "two sends at the same time";
  EXPECT_FALSE(empty_batch.load()) << "an empty batch was sent";
  std::lock_guard lock(mu);
  EXPECT_GT(sends, 10);
  EXPECT_GT(failures, 0);
  EXPECT_LT(failures, sends);
}

}  // namespace
}  // namespace vantrel::quota
