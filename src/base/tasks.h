// TaskGroup: background work that its owner can cancel and wait for. Every task gets the group's
// context; destroying the group cancels it and joins every task, so no task outlives its owner.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace vantrel::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own; false (and nothing started) after Cancel().
  bool Go(std::function<void(const Context&)> task);
  // Ends the group's context; running tasks see it, new ones are refused.
  void Cancel();
  // Waits for every task started so far, including tasks started by tasks.
  void Join();

  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  explicit TaskGroup(std::pair<Context, CancelFunc> scope);
  void ReapFinishedLocked();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool cancelled_ = false;
  std::list<Task> tasks_;
};

}  // namespace vantrel::base
