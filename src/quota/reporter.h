// The traffic reporter: samples the tunnel engine's cumulative byte counters, keeps the session
// totals and the speed for the screen, and sends the counted bytes to the backend in batches, on a
// period or earlier when a byte ceiling is reached. Bytes whose sending failed stay pending; the
// caller hands what is left after Stop to the next session's reporter as its Backlog.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace vantrel::quota {

inline constexpr base::Duration kDefaultReportInterval = std::chrono::seconds(30);
inline constexpr int64_t kDefaultByteCeiling = 16 * 1024 * 1024;
inline constexpr base::Duration kDefaultSampleInterval = std::chrono::seconds(2);

// Byte counts (or bytes per second for Speed) in each direction.
struct Counters {
  int64_t Up = 0;
  int64_t Down = 0;
  bool operator==(const Counters&) const = default;
};

struct Speed {
  int64_t Up = 0;
  int64_t Down = 0;
  bool operator==(const Speed&) const = default;
};

// Cumulative bytes since the engine started.
using CountersReader = std::function<base::Result<Counters>(const base::Context&)>;
// Reports one batch of bytes.
using DeltaSender = std::function<base::Error(const base::Context&, int64_t up, int64_t down)>;

struct ReporterOptions {
  CountersReader Read{};            // absent: no sampling
  DeltaSender Send{};               // absent: nothing is sent
  base::Duration Interval{};        // send period; default kDefaultReportInterval
  int64_t ByteCeiling = 0;          // pending up + down that sends early; default kDefaultByteCeiling
  base::Duration SampleInterval{};  // default kDefaultSampleInterval
  std::function<void(Counters session, Speed speed)> OnSession{};  // after every successful sample
  std::function<bool(const base::Error&)> Permanent{};             // a send failure that must not be retried
  Counters Backlog{};  // left unsent by an earlier session; negative parts count as 0
  // Monotonic clock for the speed and the send period; default the steady clock.
  std::function<base::Clock::time_point()> Now{};
};

class Reporter {
 public:
  explicit Reporter(ReporterOptions opts);
  // Ends the sampling task and waits for it, without a last sample or send (that is Stop's work).
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Clears the session figures (pending bytes stay) and starts the sampling task under a child of
  // `ctx`. Does nothing while the task runs.
  void Start(const base::Context& ctx);
  // Ends the sampling task and takes a last sample at once, then waits for the task (a send it has
  // under way may finish within `ctx`) and sends what is pending, both with `ctx`. Nothing at all
  // when not started. Must not be called from the reporter's own callbacks, nor together with Start.
  void Stop(const base::Context& ctx);
  // Bytes counted and not yet sent; a batch that is being sent is not counted until it fails.
  Counters Pending() const;

  // One sample. Run by the sampling task, and by Stop once the task samples no more.
  void Tick(const base::Context& ctx);
  // One send of everything pending.
  void flush(const base::Context& ctx);
  bool pendingOverCeiling() const;

  const ReporterOptions& options() const { return opts_; }

 private:
  void run(const base::Context& ctx, const base::Context& sending);
  // The task's sample, unless its context has ended (Stop then samples itself); false when the
  // context has ended, before the sample or during it.
  bool sampleInTask(const base::Context& ctx);
  // Waits until a sample of the cancelled task is over; false when `ctx` ended first.
  bool awaitTaskSampleOver(const base::Context& ctx);

  const ReporterOptions opts_;

  mutable std::mutex mu_;
  base::CancelFunc cancel_;             // set while the sampling task runs
  base::CancelFunc cancelSends_;        // ends that task's sends; set with cancel_
  std::shared_ptr<base::Signal> done_;  // notified when that task has ended
  Counters lastCounters_;
  bool hasLast_ = false;
  int64_t pendingUp_ = 0;
  int64_t pendingDown_ = 0;
  int64_t sessionUp_ = 0;
  int64_t sessionDown_ = 0;
  std::optional<base::Clock::time_point> lastSampleAt_;
  bool taskSampling_ = false;    // the task is in a sample
  base::Signal taskSampleOver_;  // notified after each of the task's samples

  base::TaskGroup tasks_;  // last: joined before the fields above go away
};

std::unique_ptr<Reporter> NewReporter(ReporterOptions opts);

}  // namespace vantrel::quota
