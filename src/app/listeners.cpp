#include "app/listeners.h"

#include <utility>

namespace vantrel::app {

Subscription Listeners::Subscribe() {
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

void Listeners::NotifyAll() {
  std::lock_guard lock(registry_->listenersMu);
  for (const auto& entry : registry_->listeners) entry.second->Notify();
}

void Listeners::CloseAll() {
  std::map<int64_t, std::shared_ptr<base::Signal>> dropped;
  {
    std::lock_guard lock(registry_->listenersMu);
    dropped.swap(registry_->listeners);
  }
  for (const auto& entry : dropped) entry.second->Close();
}

size_t Listeners::Count() {
  std::lock_guard lock(registry_->listenersMu);
  return registry_->listeners.size();
}

}  // namespace vantrel::app
