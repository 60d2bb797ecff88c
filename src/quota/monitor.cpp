#include "quota/monitor.h"

#include <utility>

#include "base/signal.h"

namespace vantrel::quota {

namespace {

MonitorOptions WithDefaults(MonitorOptions opts) {
  if (!opts.PremiumActive) opts.PremiumActive = [] { return false; };
  if (opts.Interval <= base::Duration::zero()) opts.Interval = kDefaultMonitorInterval;
  if (!opts.Now) opts.Now = [] { return base::Time::Now(); };
  return opts;
}

}  // namespace

Monitor::Monitor(MonitorOptions opts) : opts_(WithDefaults(std::move(opts))) {}

Monitor::~Monitor() { Stop(); }

std::unique_ptr<Monitor> NewMonitor(MonitorOptions opts) { return std::make_unique<Monitor>(std::move(opts)); }

void Monitor::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cancel_) return;
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = std::move(cancel);
  expired_ = false;
  lease_ = {};
  uint64_t run = ++run_;
  tasks_.Go([this, child = std::move(child), run](const base::Context&) { poll(child, run); });
}

void Monitor::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    expired_ = false;
    lease_ = {};
    ++run_;
  }
  if (cancel) cancel();
}

bool Monitor::Check(const base::Context& ctx) {
  uint64_t run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  return check(ctx, run);
}

void Monitor::poll(const base::Context& ctx, uint64_t run) {
  // The first answer does not end the task: an expiry found here ends it at the first tick, whose
  // check answers true again because the expiry is recorded.
  base::Ticker ticker(opts_.Interval);
  check(ctx, run);
  while (ticker.Wait(ctx) == base::Wake::kTick) {
    if (check(ctx, run)) return;
  }
}

bool Monitor::check(const base::Context& ctx, uint64_t run) {
  if (!opts_.Fetch) return false;
  base::Result<State> fetched = opts_.Fetch(ctx);
  if (!fetched.ok()) return false;  // unreadable: try again at the next tick, never expire for it
  const State& state = *fetched;
  const base::Time now = opts_.Now();

  bool lease_ended = false;
  {
    std::lock_guard lock(mu_);
    if (run != run_) return true;  // a stopped run: its task ends here
    if (expired_) return true;
    // A rewarded session counts once it has been seen running; after that the backend's end
    // replaces ours (extended or cut short), and a cleared field does not hide that it ended.
    const base::Time& end = state.RewardedExpiresAt;
    if (!end.IsZero() && (end.After(now) || !lease_.IsZero())) lease_ = end;
    lease_ended = !lease_.IsZero() && !now.Before(lease_);
  }

  // Only a used-up quota ends a free session: while bytes are left the person may go on (and could
  // reconnect at once anyway). The reason names the rewarded session when it was what carried the
  // session to this point, so that a reconnection hears "quota_exhausted" and nothing contradicts.
  if (!state.Exhausted()) return false;
  if (opts_.PremiumActive()) return false;
  return markExpired(lease_ended ? kReasonLeaseExpired : kReasonQuotaExhausted, run);
}

bool Monitor::markExpired(std::string_view reason, uint64_t run) {
  {
    std::lock_guard lock(mu_);
    if (run != run_) return true;
    if (expired_) return true;
    expired_ = true;
  }
  if (opts_.OnExpired) opts_.OnExpired(std::string(reason));
  return true;
}

}  // namespace vantrel::quota
