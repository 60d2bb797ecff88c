// The ways out of a run: the process's interrupt and termination signals turned into a quit
// request, and the forced exit that ends a shutdown taking too long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace vantrel::cmd {

inline constexpr base::Duration kExitDeadline = std::chrono::seconds(25);
// How long the forced exit waits for its log line before it ends the process anyway.
inline constexpr base::Duration kForcedExitLogWait = std::chrono::seconds(2);

// Holds the interrupt and termination signals back from every thread started after it, so that
// only WatchQuitSignals takes them. Call first thing in main, before any thread exists; a signal
// that arrives meanwhile waits for the watcher.
void HoldQuitSignals();

// Calls `quit` on a thread of its own at the first interrupt or termination signal; later signals
// are taken and ignored. The thread lives to the end of the process.
void WatchQuitSignals(std::function<void()> quit);

// Logs that the exit took too long, closes the application log and ends the process with exit
// code 0. The line is written on a thread of its own and waited for at most `log_wait`: a log that
// cannot take it (a writer stuck on a hung disk) must not keep the process alive.
[[noreturn]] void forcedExitNow(base::Duration log_wait = kForcedExitLogWait);

// The deadline of a shutdown. Each Arm sets one from now, and the earliest set counts; when it
// passes, `expire` runs once on the timer's own thread. Disarm drops them all while the person is
// asked something (the elevation prompt, an error box): the answer takes as long as it takes.
class ForcedExit {
 public:
  explicit ForcedExit(std::function<void()> expire = [] { forcedExitNow(); });
  // Stops the timer.
  ~ForcedExit();
  ForcedExit(const ForcedExit&) = delete;
  ForcedExit& operator=(const ForcedExit&) = delete;

  void Arm(base::Duration deadline);
  void Disarm();

 private:
  void Run();

  const std::function<void()> expire_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<base::Clock::time_point> deadline_;  // mu_
  bool stopping_ = false;                             // mu_
  std::thread timer_;                                 // last: it uses the members above
};

}  // namespace vantrel::cmd
