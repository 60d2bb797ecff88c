/*
 * Turns interrupt and termination signals into one quit call on a detached thread, and runs a
 * timer thread that acts when a shutdown overruns its deadline. Blocking and waiting use the same
 * signal set, since sigwait needs its signals blocked beforehand. Arm, Disarm and the destructor
 * change state under one mutex and then wake the timer, which rereads that state on every pass.
 */
#include "cmd/vantrelvpn/quit.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <future>
#include <memory>
#include <utility>

#include "base/log.h"
#include "cmd/vantrelvpn/startup.h"

namespace vantrel::cmd {
namespace {

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HoldQuitSignals() {
  const sigset_t set = QuitSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchQuitSignals(std::function<void()> quit) {
  std::thread([quit = std::move(quit)] {
    const sigset_t set = QuitSignals();
    bool first = true;
    while (true) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (first) {
        first = false;
        quit();
      }
    }
  }).detach();
}

void forcedExitNow(base::Duration log_wait) {
  auto logged = std::make_shared<std::promise<void>>();
  std::future<void> done = logged->get_future();
  // Shares ownership of the promise, so the thread can still set it after the wait below has given
  // up.
  std::thread([logged] {
    base::log::Line("Vantrel VPN: выход занял слишком долго — завершаемся принудительно");
    closeAppLog();
    logged->set_value();
  }).detach();
  done.wait_for(log_wait);
  exitNow(kExitOK);
}

ForcedExit::ForcedExit(std::function<void()> expire) : expire_(std::move(expire)), timer_([this] { Run(); }) {}

ForcedExit::~ForcedExit() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  timer_.join();
}

void ForcedExit::Arm(base::Duration deadline) {
  const base::Clock::time_point at = base::Clock::now() + deadline;
  {
    std::lock_guard lock(mu_);
    // The earliest deadline stands: with 20 ms pending, arming 10 minutes returns here without
    // waking the timer.
    if (deadline_ && *deadline_ <= at) return;
    deadline_ = at;
  }
  changed_.notify_all();
}

void ForcedExit::Disarm() {
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  changed_.notify_all();
}

void ForcedExit::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!deadline_) {
      changed_.wait(lock);
    } else if (base::Clock::now() < *deadline_) {
      changed_.wait_until(lock, *deadline_);
    } else {
      deadline_.reset();
      // Released first, so that expire_ may call Arm or Disarm without deadlocking on mu_.
      lock.unlock();
      expire_();
      return;
    }
  }
}

}  // namespace vantrel::cmd
