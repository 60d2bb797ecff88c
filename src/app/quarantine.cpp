// The traffic quarantine: the engine's blocking configuration, held while a lost tunnel is being
// reconnected so that nothing leaves the computer outside the tunnel.
#include "app/app.h"
#include "app/messages.h"

namespace vantrel::app {

void App::holdTrafficClosed(int64_t run) {
  // Serialised with teardowns: one that comes first has stopped the loop, and this start is not
  // made; one that comes later finds the quarantine running and stops it.
  std::lock_guard attempt(connectMu_);
  {
    std::lock_guard lock(mu_);
    if (reconnectRun_ != run) return;
    quarantineWanted_ = true;
  }
  noteOwnNetworkChange();
  if (base::Error err = engine_->StartBlocking(quarantineStartOptions())) {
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
    if (!quarantineWanted_) return;
  }
  if (engine_->Running()) return;
  noteOwnNetworkChange();
  const bool failed = static_cast<bool>(engine_->StartBlocking(quarantineStartOptions()));
  std::lock_guard lock(mu_);
  trafficOpen_ = failed;
}

void App::liftQuarantine(bool released) {
  if (engine_->Blocking()) engine_->Stop();
  {
    std::lock_guard lock(mu_);
    trafficOpen_ = false;
    quarantineWanted_ = false;
    trafficReleased_ = released;
  }
  notify();
}

}  // namespace vantrel::app
