#include "cmd/vantrelvpn/main_loop.h"

#include <utility>

namespace vantrel::cmd {

void MainLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    work_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void MainLoop::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return quit_ || !work_.empty(); });
    if (quit_) break;
    std::function<void()> next = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    next();
    lock.lock();
  }
  // Dropped outside the lock: a piece of work may post from its destructor.
  std::deque<std::function<void()>> dropped = std::move(work_);
  lock.unlock();
}

void MainLoop::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

}  // namespace vantrel::cmd
