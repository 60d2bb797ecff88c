// The traffic quarantine: the engine's blocking configuration, held while a lost tunnel is being
// reconnected so that nothing leaves the computer outside the tunnel.
#include "app/app.h"
#include "app/messages.h"

namespace vantrel::app {

void App::holdTrafficClosed() {
  {
    std::lock_guard lock(mu_);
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

void App::releaseQuarantine() {
  if (engine_->Blocking()) engine_->Stop();
  {
    std::lock_guard lock(mu_);
    trafficOpen_ = false;
    quarantineWanted_ = false;
    trafficReleased_ = true;
  }
  notify();
}

}  // namespace vantrel::app
