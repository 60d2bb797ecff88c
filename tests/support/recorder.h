// Values that other threads report, for a test to wait on. Header-only, so that test programs of
// every build (the Windows one too) can use it without the rest of the test support.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel::testing {

template <class T>
class Recorder {
 public:
  explicit Recorder(std::chrono::milliseconds patience = std::chrono::seconds(10)) : patience_(patience) {}

  // Notifies under the lock: a waiter may destroy the recorder as soon as it sees the value.
  void Add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Waits until there are `count` values; false when the patience runs out first.
  bool AwaitCount(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience_, [&] { return values_.size() >= count; });
  }
  std::vector<T> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return values_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    values_.clear();
  }

 private:
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

}  // namespace vantrel::testing
