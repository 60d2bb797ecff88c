// Signal: a one-slot, coalescing wake-up. Notify() never blocks; any number of notifications
// before the next wait leave one pending wake-up. Close() ends it for good: a pending wake-up can
// still be taken, after that every Wait returns false at once and Notify does nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace vantrel::base {

enum class Wake { kTick, kSignal, kDone };
class Signal;

// The schedule of every periodic loop: ticks at start + k * period, however long the work between
// two waits took. A tick that fell due while the loop worked comes at once; the ones it overran
// are dropped, so the loop never races through a backlog.
class Ticker {
 public:
  explicit Ticker(Duration period, Clock::time_point start = Clock::now());

  // Waits for the next tick: kTick when it came, kSignal when `signal` (may be null) fired first,
  // kDone when the context ended (this wins over a pending signal) or the signal was closed with
  // no wake-up pending.
  Wake Wait(const Context& ctx, Signal* signal = nullptr);

  // The tick after the one due at `due`, for a loop that is back at `now`: the first tick of the
  // schedule later than `now`, but never `due` itself again.
  static Clock::time_point Following(Clock::time_point due, Duration period, Clock::time_point now);

 private:
  const Duration period_;
  Clock::time_point next_;
};

class Signal {
 public:
  void Notify();
  // Consumes a pending wake-up; false when there was none.
  bool TryTake();
  // Waits for a wake-up and consumes it; false when the context ended first or the signal is closed.
  bool Wait(const Context& ctx);
  // Ends the signal and wakes every waiter. Safe to call more than once.
  void Close();
  bool Closed();
  // For a reader that cannot block: `waker` is called after every Notify and at Close, on the
  // notifying thread and outside the signal's lock, and at once when a wake-up is already pending
  // or the signal is closed. It should only hand the news on (TryTake and Closed tell what came).
  // Replaces an earlier waker; an empty one removes it.
  void SetWaker(std::function<void()> waker);

 private:
  friend class Ticker;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> waker_;  // mu_

  void wake();
};

}  // namespace vantrel::base
