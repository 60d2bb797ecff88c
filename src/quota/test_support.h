// Test helpers for the quota tests: calls that wait for the test to answer them, records the test
// can wait on, and hand-driven clocks. They make the background tasks step exactly as a test says.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace vantrel::quota::testing {

// How long a test waits for something that must happen; only a broken build ever waits this long.
inline constexpr base::Duration kPatience = std::chrono::seconds(30);
// How long a test watches for something that must not happen.
inline constexpr base::Duration kQuietSpell = std::chrono::milliseconds(150);

// A call made by the code under test that waits until the test answers it. The test therefore
// decides what every call sees, and knows that the code has finished its previous step when the
// next call arrives.
template <class Reply>
class Gate {
 public:
  // Waits for the test's answer; nothing when `ctx` ended first (an answer then stays for the next call).
  std::optional<Reply> Call(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    std::stop_token token = ctx.StopToken();
    auto me = waiting_.insert(waiting_.end(), token);
    ++calls_;
    most_at_once_ = std::max(most_at_once_, waiting_.size());
    cv_.notify_all();
    cv_.wait(lock, token, [this] { return !answers_.empty(); });
    waiting_.erase(me);
    cv_.notify_all();
    if (token.stop_requested()) return std::nullopt;
    Reply reply = std::move(answers_.front());
    answers_.pop_front();
    return reply;
  }

  // Waits until a call is waiting for an answer; false when none came within `timeout`.
  bool AwaitCall(base::Duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return Unanswered(); });
  }

  // Waits for a call and answers it; false when none came within `timeout`.
  bool Answer(Reply reply, base::Duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return Unanswered(); })) return false;
    answers_.push_back(std::move(reply));
    cv_.notify_all();
    return true;
  }

  // Waits until `n` calls have been made in all; false when that took longer than `timeout`.
  bool AwaitCalls(size_t n, base::Duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }

  size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The largest number of calls that were waiting at the same time.
  size_t most_at_once() const {
    std::lock_guard lock(mu_);
    return most_at_once_;
  }

 private:
  // A call whose context has ended is leaving and takes no answer.
  bool Unanswered() const {
    size_t live = 0;
    for (const std::stop_token& token : waiting_) live += token.stop_requested() ? 0 : 1;
    return live > answers_.size();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Reply> answers_;
  std::list<std::stop_token> waiting_;
  size_t calls_ = 0;
  size_t most_at_once_ = 0;
};

// Values recorded by callbacks on other tasks.
template <class T>
class Recorder {
 public:
  void Add(T value) {
    {
      std::lock_guard lock(mu_);
      values_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  std::vector<T> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }
  // Waits until at least `n` values were recorded; false when that took longer than `timeout`.
  bool AwaitSize(size_t n, base::Duration timeout = kPatience) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> values_;
};

// A clock that stands still until the test sets it.
template <class TimePoint>
class ManualClock {
 public:
  explicit ManualClock(TimePoint start) : start_(start), now_(start) {}
  TimePoint Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Puts the clock `offset` after its start.
  void Set(std::chrono::nanoseconds offset) {
    std::lock_guard lock(mu_);
    now_ = Plus(start_, offset);
  }

 private:
  static base::Clock::time_point Plus(base::Clock::time_point t, std::chrono::nanoseconds d) {
    return t + std::chrono::duration_cast<base::Duration>(d);
  }
  static base::Time Plus(const base::Time& t, std::chrono::nanoseconds d) { return t.Add(d); }

  mutable std::mutex mu_;
  const TimePoint start_;
  TimePoint now_;
};

using SteadyClock = ManualClock<base::Clock::time_point>;
using WallClock = ManualClock<base::Time>;

}  // namespace vantrel::quota::testing
