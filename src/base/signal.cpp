/*
 * Notify and Close change the flags under mu_, then wake blocked waiters through cv_ and
 * non-blocking readers through the waker. Signal::Wait and Ticker::Wait sleep on that same cv_,
 * and whichever takes the lock first consumes the single pending flag.
 */
#include "base/signal.h"

namespace vantrel::base {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = true;
  }
  cv_.notify_all();
  wake();
}

void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  wake();
}

void Signal::SetWaker(std::function<void()> waker) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    waker_ = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
    now = waker_ != nullptr && (pending_ || closed_);
  }
  if (now) wake();
}

void Signal::wake() {
  // The copy keeps the function alive if SetWaker replaces it during the call. Calling it unlocked
  // lets it use TryTake, which locks mu_ itself.
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(mu_);
    waker = waker_;
  }
  if (waker) (*waker)();
}

bool Signal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Signal::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.StopToken();
  cv_.wait(lock, token, [this] { return pending_ || closed_; });
  // A stop wins and leaves a pending wake-up untaken.
  if (token.stop_requested() || !pending_) return false;
  pending_ = false;
  return true;
}

Ticker::Ticker(Duration period, Clock::time_point start) : period_(period), next_(start + period) {}

Clock::time_point Ticker::Following(Clock::time_point due, Duration period, Clock::time_point now) {
  const Clock::time_point next = due + period;
  if (next > now || period <= Duration::zero()) return next;
  // With due 10, period 10 and now 47, next is 20 and (27 / 10 + 1) * 10 adds 30, giving 50.
  return next + ((now - next) / period + 1) * period;
}

Wake Ticker::Wait(const Context& ctx, Signal* signal) {
  Wake woke = Wake::kTick;
  if (signal == nullptr) {
    if (!ctx.SleepFor(next_ - Clock::now())) woke = Wake::kDone;
  } else {
    std::unique_lock lock(signal->mu_);
    std::stop_token token = ctx.StopToken();
    signal->cv_.wait_until(lock, token, next_, [signal] { return signal->pending_ || signal->closed_; });
    if (token.stop_requested()) {
      woke = Wake::kDone;
    } else if (signal->pending_) {
      signal->pending_ = false;
      woke = Wake::kSignal;
    } else if (signal->closed_) {
      woke = Wake::kDone;
    }
  }
  // Only a tick moves the schedule; after a signal the same tick is still due.
  if (woke == Wake::kTick) next_ = Following(next_, period_, Clock::now());
  return woke;
}

}  // namespace vantrel::base
