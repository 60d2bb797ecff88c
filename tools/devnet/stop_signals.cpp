/*
 * Blocks the given signals so that they stay pending until sigwait takes one, and retries sigwait
 * while it returns an error.
 */
#include "devnet/stop_signals.h"

#include <pthread.h>

namespace vantrel::devnet {

StopSignals::StopSignals(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (int sig : signals) sigaddset(&set_, sig);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int StopSignals::Wait() const {
  int sig = 0;
  while (sigwait(&set_, &sig) != 0) {
  }
  return sig;
}

}  // namespace vantrel::devnet
