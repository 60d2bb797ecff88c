// Context: cancellation and deadlines that flow from a caller to everything it starts.
//
// A context ends once, either cancelled by its owner or its parent, or when its deadline passes.
// Waiting code ends early when the context ends; blocking I/O registers a wake-up with OnDone().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace vantrel::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The two reasons a context ends, compared by identity with Error::Is.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  // No error while the context runs; kCanceled or kDeadlineExceeded after it ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `duration`; returns false when the context ended first.
  bool SleepFor(Duration duration) const;

  // The token that is stopped when the context ends (for std::condition_variable_any waits).
  std::stop_token StopToken() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // Destroying the returned handle unregisters it and waits for a running call to finish.
  using DoneCallback = std::stop_callback<std::function<void()>>;
  [[nodiscard]] std::unique_ptr<DoneCallback> OnDone(std::function<void()> fn) const;

  struct Impl;  // shared state, private to context.cpp

 private:
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);

  std::shared_ptr<Impl> impl_;
};

// A child that ends with its parent or when `cancel` is called (which is safe to call many times).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// The caller's context detached from its cancellation and deadline: it never ends.
Context WithoutCancel(const Context& parent);

}  // namespace vantrel::base
