// Changes of the system's network and on-demand checks of the tunnel: a change this client did not
// cause restarts a waiting reconnection or probes a connected tunnel.
#include "app/app.h"
#include "vpn/config.h"

namespace vantrel::app {

bool App::hasUnderlyingNetwork() const {
  // The tunnel's own adapter is no way out.
  return !networkUp_ || networkUp_(vpn::DefaultTunOptions().InterfaceName);
}

void App::noteOwnNetworkChange() {
  std::lock_guard lock(mu_);
  lastOwnNetworkChange_ = base::Clock::now();
}

base::Error App::ownEngineChange(const std::function<base::Error()>& change) {
  // The adapter comes or goes while the change runs, and the watcher reports it a moment after.
  noteOwnNetworkChange();
  base::Error err = change();
  noteOwnNetworkChange();
  return err;
}

void App::stopEngine() {
  // Stopping nothing changes no adapter; a real change of the network soon after must still count.
  if (!engine_->Running()) {
    engine_->Stop();
    return;
  }
  (void)ownEngineChange([this] {
    engine_->Stop();
    return base::Error();
  });
}

bool App::networkChangeIsForeign() const {
  base::Clock::time_point own;
  {
    std::lock_guard lock(mu_);
    own = lastOwnNetworkChange_;
  }
  return own == base::Clock::time_point{} || base::Clock::now() - own > ownChangeWindow_;
}

void App::WakeFromNetworkChange() {
  if (!networkChangeIsForeign()) return;  // the engine's own adapter changes
  bool reconnecting = false;
  bool connected = false;
  int64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    reconnecting = static_cast<bool>(reconnectCancel_);
    connected = status_ == Status::kConnected;
    // Read before the loop is stopped: a disconnect that lands meanwhile changes it, and the fresh
    // loop below must then not start.
    generation = connectGeneration_;
  }
  if (reconnecting) {
    // A fresh loop starts with the shortest pause, so a returning network is used at once.
    stopReconnect();
    startReconnect(generation);
  } else if (connected) {
    spawn([this](const base::Context&) { probeNow(); });
  }
}

void App::probeNow() {
  {
    std::lock_guard lock(mu_);
    if (status_ != Status::kConnected || probing_) return;
    probing_ = true;
  }
  auto [ctx, cancel] = base::WithTimeout(tasks_.context(), probeNowTimeout_);
  const bool lost = verifyTunnel(ctx) && ctx.SleepFor(probePause_) && verifyTunnel(ctx);
  cancel();
  {
    std::lock_guard lock(mu_);
    probing_ = false;
  }
  if (!lost || !hasUnderlyingNetwork()) return;  // without a network the outage is not the tunnel's
  // Only the tunnel that was probed can be lost: meanwhile the health watch may have declared the
  // loss itself, and the engine may now hold a reconnection's quarantine.
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    connected = status_ == Status::kConnected;
  }
  if (connected && engine_->Running() && !engine_->Blocking()) tunnelLost();
}

}  // namespace vantrel::app
