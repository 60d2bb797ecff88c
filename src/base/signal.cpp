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
  if (token.stop_requested() || !pending_) return false;
  pending_ = false;
  return true;
}

Wake WaitTickOrSignal(const Context& ctx, Duration tick, Signal* signal) {
  if (signal == nullptr) return ctx.SleepFor(tick) ? Wake::kTick : Wake::kDone;
  std::unique_lock lock(signal->mu_);
  std::stop_token token = ctx.StopToken();
  signal->cv_.wait_for(lock, token, tick, [signal] { return signal->pending_ || signal->closed_; });
  if (token.stop_requested()) return Wake::kDone;
  if (signal->pending_) {
    signal->pending_ = false;
    return Wake::kSignal;
  }
  return signal->closed_ ? Wake::kDone : Wake::kTick;
}

}  // namespace vantrel::base
