#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vantrel::base {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::Impl {
  std::stop_source source;  // stop_possible() is false for the background context
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's registration alive as long as this context can still be cancelled by it.
  std::unique_ptr<DoneCallback> parent_link;

  std::mutex mu;
  Error reason;  // set once, before the stop is requested

  Impl() : source(std::nostopstate) {}
  explicit Impl(bool cancellable) : source(cancellable ? std::stop_source() : std::stop_source(std::nostopstate)) {}

  void End(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
    }
    source.request_stop();
  }
};

namespace {

// Ends contexts whose deadline has passed; one thread for the whole process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<Context::Impl> target) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    queue_.push(Entry{when, std::move(target)});
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::Impl> target;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: the wait reads the time again after waking, when a push may have moved the entry.
      if (const Clock::time_point next = queue_.top().when; Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      std::weak_ptr<Context::Impl> target = queue_.top().target;
      queue_.pop();
      lock.unlock();
      if (auto impl = target.lock()) impl->End(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Context Context::Background() {
  static const Context background(std::make_shared<Impl>(false));
  return background;
}

bool Context::Done() const { return impl_->source.stop_requested(); }

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(impl_->mu);
  return impl_->reason;
}

std::optional<Clock::time_point> Context::Deadline() const { return impl_->deadline; }

std::stop_token Context::StopToken() const { return impl_->source.get_token(); }

bool Context::SleepFor(Duration duration) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = StopToken();
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

std::unique_ptr<Context::DoneCallback> Context::OnDone(std::function<void()> fn) const {
  return std::make_unique<DoneCallback>(StopToken(), std::move(fn));
}

namespace {

std::shared_ptr<Context::Impl> MakeChild(const std::shared_ptr<Context::Impl>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::Impl>(true);
  // A deadline no earlier than the parent's is the parent's: the child then ends through the parent,
  // never before it, and needs no timer of its own.
  const bool own_deadline = deadline && (!parent->deadline || *deadline < *parent->deadline);
  child->deadline = own_deadline ? deadline : parent->deadline;
  if (parent->source.stop_possible()) {
    std::weak_ptr<Context::Impl> weak = child;
    std::weak_ptr<Context::Impl> weak_parent = parent;
    child->parent_link = std::make_unique<Context::DoneCallback>(
        parent->source.get_token(), std::function<void()>([weak, weak_parent] {
          auto target = weak.lock();
          auto from = weak_parent.lock();
          if (!target || !from) return;
          Error why;
          {
            std::lock_guard lock(from->mu);
            why = from->reason;
          }
          target->End(why ? why : kCanceled);
        }));
  }
  if (own_deadline) {
    if (Clock::now() >= *child->deadline) {
      child->End(kDeadlineExceeded);
    } else {
      DeadlineTimer::Instance().Schedule(*child->deadline, child);
    }
  }
  return child;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::Impl>& impl) {
  std::weak_ptr<Context::Impl> weak = impl;
  return [weak] {
    if (auto target = weak.lock()) target->End(kCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = MakeChild(parent.impl_, std::nullopt);
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = MakeChild(parent.impl_, deadline);
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& /*parent*/) { return Context::Background(); }

}  // namespace vantrel::base
