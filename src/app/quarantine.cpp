// The traffic quarantine: the engine's blocking configuration, held while a lost tunnel is being
// reconnected so that nothing leaves the computer outside the tunnel.
#include "app/app.h"
#include "app/messages.h"

namespace vantrel::app {

base::Error App::startQuarantine() {
  return ownEngineChange([this] { return engine_->StartBlocking(quarantineStartOptions()); });
}

void App::holdTrafficClosed(int64_t run) {
  // Serialised with teardowns and attempts. A teardown that came first has stopped the loop, and
  // one that comes later finds the quarantine running and stops it; an attempt that came first may
  // have connected, and the quarantine must never replace its tunnel.
  std::lock_guard attempt(connectMu_);
  {
    std::lock_guard lock(mu_);
    if (reconnectRun_ != run || status_ == Status::kConnected) return;
    quarantineWanted_ = true;
  }
  if (base::Error err = startQuarantine()) {
    {
      std::lock_guard lock(mu_);
      trafficOpen_ = true;
    }
    setStatusDetailed(Status::kConnecting, std::string(msg::kConnectionLostTrafficOpen), err.text(),
                      std::string(code::kReconnecting));
    return;
  }
  std::lock_guard lock(mu_);
  trafficOpen_ = false;
}

void App::reholdQuarantine() {
  {
    std::lock_guard lock(mu_);
    if (!quarantineWanted_ || status_ == Status::kConnected) return;
  }
  if (engine_->Running()) return;
  const bool failed = static_cast<bool>(startQuarantine());
  std::lock_guard lock(mu_);
  trafficOpen_ = failed;
}

void App::liftQuarantine(bool released) {
  if (engine_->Blocking()) stopEngine();
  {
    std::lock_guard lock(mu_);
    trafficOpen_ = false;
    quarantineWanted_ = false;
    trafficReleased_ = released;
  }
  notify();
}

}  // namespace vantrel::app
