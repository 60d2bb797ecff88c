/*
 * Runs each task on its own thread and keeps the threads in a list guarded by `mu_`, together with
 * the cancelled flag. Go clears out finished threads before adding one, and Join empties the list
 * until no task has added more.
 */
#include "base/tasks.h"

#include <atomic>

namespace vantrel::base {

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> scope)
    : ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {}

TaskGroup::~TaskGroup() {
  // Cancelling first makes Go refuse new tasks, so the loop in Join can come to an end.
  Cancel();
  Join();
}

bool TaskGroup::Go(std::function<void(const Context&)> task) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  ReapFinishedLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([ctx = ctx_, task = std::move(task), finished] {
                          task(ctx);
                          finished->store(true, std::memory_order_release);
                        }),
                        finished});
  return true;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  // Called after the lock is released, so whatever it wakes can take `mu_`.
  cancel_();
}

void TaskGroup::Join() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mu_);
      // The list is taken out under the lock but joined without it, or a running task calling Go
      // would deadlock.
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (Task& task : running) {
      if (task.thread.get_id() == std::this_thread::get_id()) {
        task.thread.detach();  // a task joining its own group cannot wait for itself
      } else {
        task.thread.join();
      }
    }
  }
}

void TaskGroup::ReapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      // The flag is set after the task has returned, so this join under the lock is brief.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantrel::base
