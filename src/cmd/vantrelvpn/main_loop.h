// The main thread's loop for hosts that have no system loop of their own there: work queued from
// any thread runs on the thread that called Run, in order, until Quit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vantrel::cmd {

class MainLoop {
 public:
  // Any thread. Work posted once the loop has quit is dropped.
  void Post(std::function<void()> fn);
  // Runs posted work until Quit; returns at once when Quit came first.
  void Run();
  // Any thread: Run returns after the work it is running now.
  void Quit();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;  // mu_
  bool quit_ = false;                       // mu_
};

}  // namespace vantrel::cmd
