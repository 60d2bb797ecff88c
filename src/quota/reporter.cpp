#include "quota/reporter.h"

#include <algorithm>
#include <utility>

namespace vantrel::quota {

namespace {

ReporterOptions WithDefaults(ReporterOptions opts) {
  if (opts.Interval <= base::Duration::zero()) opts.Interval = kDefaultReportInterval;
  if (opts.ByteCeiling <= 0) opts.ByteCeiling = kDefaultByteCeiling;
  if (opts.SampleInterval <= base::Duration::zero()) opts.SampleInterval = kDefaultSampleInterval;
  if (!opts.Now) opts.Now = [] { return base::Clock::now(); };
  return opts;
}

// Bytes counted by one sample of one direction. A counter below the previous one means that the
// engine restarted, so everything it shows now is new.
int64_t DeltaOf(int64_t counter, int64_t previous, bool has_previous) {
  int64_t delta = counter;
  if (has_previous && __builtin_sub_overflow(counter, previous, &delta)) delta = counter;
  if (delta < 0) delta = counter;
  return std::max<int64_t>(delta, 0);
}

int64_t PerSecond(int64_t delta, double seconds) { return static_cast<int64_t>(static_cast<double>(delta) / seconds); }

}  // namespace

Reporter::Reporter(ReporterOptions opts)
    : opts_(WithDefaults(std::move(opts))),
      pendingUp_(std::max<int64_t>(opts_.Backlog.Up, 0)),
      pendingDown_(std::max<int64_t>(opts_.Backlog.Down, 0)) {}

Reporter::~Reporter() {
  base::CancelFunc cancel;
  base::CancelFunc cancelSends;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancelSends = std::move(cancelSends_);
    cancelSends_ = nullptr;
  }
  if (cancel) cancel();
  if (cancelSends) cancelSends();
}

std::unique_ptr<Reporter> NewReporter(ReporterOptions opts) { return std::make_unique<Reporter>(std::move(opts)); }

void Reporter::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cancel_) return;
  auto [child, cancel] = base::WithCancel(ctx);
  // Sends have a context of their own: Stop ends the sampling without cutting off a report the
  // backend may already have taken.
  auto [sending, cancelSends] = base::WithCancel(ctx);
  cancel_ = std::move(cancel);
  cancelSends_ = std::move(cancelSends);
  done_ = std::make_shared<base::Signal>();
  lastCounters_ = {};
  hasLast_ = false;
  sessionUp_ = 0;
  sessionDown_ = 0;
  lastSampleAt_.reset();
  tasks_.Go([this, child = std::move(child), sending = std::move(sending), done = done_](const base::Context&) {
    run(child, sending);
    done->Notify();
  });
}

void Reporter::run(const base::Context& ctx, const base::Context& sending) {
  base::Ticker ticker(opts_.SampleInterval);
  if (!sampleInTask(ctx)) return;
  base::Clock::time_point last_send = opts_.Now();
  while (ticker.Wait(ctx) == base::Wake::kTick) {
    // Stop takes the last sample and the last send with its own context.
    if (!sampleInTask(ctx)) return;
    const base::Clock::time_point now = opts_.Now();
    if (now - last_send >= opts_.Interval || pendingOverCeiling()) {
      flush(sending);
      last_send = now;
    }
  }
}

void Reporter::Stop(const base::Context& ctx) {
  base::CancelFunc cancel;
  base::CancelFunc cancelSends;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancelSends = std::move(cancelSends_);
    cancelSends_ = nullptr;
    done = std::move(done_);
    done_ = nullptr;
  }
  if (!cancel) return;
  cancel();
  // The last sample is read at once: a report the task has on its way may hold the rest of `ctx`,
  // and a read after `ctx` has ended gets nothing, losing what the engine counted since the task's
  // last sample. The batch on its way is out of the pending bytes, so the two do not overlap.
  if (awaitTaskSampleOver(ctx)) Tick(ctx);
  // The task ends once a report on its way is answered: cut off, it might count twice, once as
  // taken by the backend and once more with the last send below. Only `ctx` ending cuts it off.
  // Waiting for the task keeps its flush from ever overlapping the last one below.
  if (!done->Wait(ctx)) {
    cancelSends();
    done->Wait(base::Context::Background());
  }
  cancelSends();
  flush(ctx);
}

bool Reporter::sampleInTask(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Stop cancels, then reads taskSampling_ under this lock: either it sees this sample under
    // way, or the task sees its context ended here and samples no more.
    if (ctx.Done()) return false;
    taskSampling_ = true;
  }
  Tick(ctx);
  {
    std::lock_guard lock(mu_);
    taskSampling_ = false;
  }
  taskSampleOver_.Notify();
  return !ctx.Done();
}

bool Reporter::awaitTaskSampleOver(const base::Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!taskSampling_) return true;
    }
    if (!taskSampleOver_.Wait(ctx)) return false;
  }
}

Counters Reporter::Pending() const {
  std::lock_guard lock(mu_);
  return Counters{pendingUp_, pendingDown_};
}

void Reporter::Tick(const base::Context& ctx) {
  if (!opts_.Read) return;
  base::Result<Counters> read = opts_.Read(ctx);
  if (!read.ok()) return;  // skipped; the next good sample covers the gap
  const Counters counters = *read;
  const base::Clock::time_point now = opts_.Now();

  Counters session;
  Speed speed;
  {
    std::lock_guard lock(mu_);
    const int64_t up = DeltaOf(counters.Up, lastCounters_.Up, hasLast_);
    const int64_t down = DeltaOf(counters.Down, lastCounters_.Down, hasLast_);
    if (lastSampleAt_) {
      const double seconds = std::chrono::duration<double>(now - *lastSampleAt_).count();
      if (seconds > 0) speed = Speed{PerSecond(up, seconds), PerSecond(down, seconds)};
    }
    lastSampleAt_ = now;
    lastCounters_ = counters;
    hasLast_ = true;
    pendingUp_ += up;
    pendingDown_ += down;
    sessionUp_ += up;
    sessionDown_ += down;
    session = Counters{sessionUp_, sessionDown_};
  }
  if (opts_.OnSession) opts_.OnSession(session, speed);
}

void Reporter::flush(const base::Context& ctx) {
  if (!opts_.Send) return;
  int64_t up;
  int64_t down;
  {
    std::lock_guard lock(mu_);
    up = pendingUp_;
    down = pendingDown_;
    if (up == 0 && down == 0) return;
    pendingUp_ = 0;
    pendingDown_ = 0;
  }
  const base::Error err = opts_.Send(ctx, up, down);
  if (!err) return;
  // A failure after our own context ended was never judged by the backend: keep the batch.
  if (!ctx.Done() && opts_.Permanent && opts_.Permanent(err)) return;
  std::lock_guard lock(mu_);
  pendingUp_ += up;
  pendingDown_ += down;
}

bool Reporter::pendingOverCeiling() const {
  if (opts_.ByteCeiling <= 0) return false;
  std::lock_guard lock(mu_);
  return pendingUp_ + pendingDown_ >= opts_.ByteCeiling;
}

}  // namespace vantrel::quota
