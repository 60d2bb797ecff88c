// How the development programs end: on a stop signal taken with sigwait in main.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace vantrel::devnet {

class StopSignals {
 public:
  // Blocks `signals` in the calling thread, and so in every thread it starts afterwards, and
  // ignores SIGPIPE: construct it first thing in main.
  explicit StopSignals(std::initializer_list<int> signals);

  // Waits for one of the signals and returns it.
  int Wait() const;

 private:
  sigset_t set_;
};

}  // namespace vantrel::devnet
