// Change notification: listeners get a coalescing signal and read a fresh snapshot after each one.
// notify never waits, so neither a slow reader nor a closed screen can hold the core up.
#include <utility>

#include "app/app.h"

namespace vantrel::app {

Subscription App::Subscribe() {
  auto signal = std::make_shared<base::Signal>();
  int64_t id = 0;
  {
    std::lock_guard lock(registry_->listenersMu);
    id = registry_->nextID++;
    registry_->listeners.emplace(id, signal);
  }
  std::weak_ptr<Registry> weak = registry_;
  auto cancel = [weak, id] {
    std::shared_ptr<Registry> registry = weak.lock();
    if (!registry) return;
    std::shared_ptr<base::Signal> removed;
    {
      std::lock_guard lock(registry->listenersMu);
      auto it = registry->listeners.find(id);
      if (it == registry->listeners.end()) return;
      removed = std::move(it->second);
      registry->listeners.erase(it);
    }
    removed->Close();
  };
  return Subscription{std::move(signal), std::move(cancel)};
}

void App::notify() {
  std::lock_guard lock(registry_->listenersMu);
  for (const auto& entry : registry_->listeners) entry.second->Notify();
}

void App::setStatusDetailed(Status status, std::string message, std::string details, std::string code) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
    message_ = std::move(message);
    details_ = std::move(details);
    errCode_ = std::move(code);
  }
  notify();
}

void App::setStatus(Status status) { setStatusDetailed(status, "", "", ""); }

}  // namespace vantrel::app
