// Change listeners: each gets a coalescing signal and reads a fresh snapshot after every wake-up.
// Notifying never waits, so neither a slow reader nor a closed screen can hold the notifier up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/signal.h"

namespace vantrel::app {

// A registered listener: `signal` fires (coalesced) after every change of the published state;
// `cancel` unregisters it and closes the signal, once.
struct Subscription {
  std::shared_ptr<base::Signal> signal;
  std::function<void()> cancel;
};

class Listeners {
 public:
  Subscription Subscribe();
  void NotifyAll();
  // Unregisters every listener and closes its signal: readers still waiting learn that no change
  // will come.
  void CloseAll();
  size_t Count();

 private:
  // Shared with the cancel functions handed out, so that a cancel after the owner is gone stays
  // harmless.
  struct Registry {
    std::mutex listenersMu;
    std::map<int64_t, std::shared_ptr<base::Signal>> listeners;  // listenersMu
    int64_t nextID = 0;                                          // listenersMu
  };
  const std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace vantrel::app
