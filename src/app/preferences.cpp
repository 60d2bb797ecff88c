// The person's connection preferences: transport, block on drop, autostart and region. They take
// effect at the next connection; a transport or region change made while connected is applied at
// once by a region switch.
#include <string>
#include <utility>

#include "app/app.h"
#include "app/messages.h"
#include "base/text.h"

namespace vantrel::app {
namespace {

bool knownTransport(std::string_view name) { return name.empty() || name == "vless" || name == "hysteria2"; }

}  // namespace

base::Error App::SetTransport(std::string_view name) {
  const std::string transport = base::ToLower(base::TrimSpace(name));
  if (!knownTransport(transport)) return base::Error::New("неизвестный протокол " + base::Quote(transport));
  if (base::Error err = store_->Update([&](store::State& saved) { saved.Transport = transport; })) return err;
  notify();
  switchIfConnected();
  return {};
}

base::Error App::SetBlockOnDrop(bool on) {
  if (base::Error err = store_->Update([&](store::State& saved) { saved.BlockOnDrop = on; })) return err;
  // Traffic flows again at once; a running reconnection attempt still re-holds the quarantine
  // after a failed level, as it wanted it when it began.
  if (!on && engine_->Blocking()) stopEngine();
  notify();
  return {};
}

base::Error App::SetAutostart(bool on) {
  if (!autostartSet_) return base::Error::New("автозапуск недоступен в этой сборке");
  if (base::Error err = autostartSet_(on)) return err;
  notify();  // the published value is read back from the system at every snapshot
  return {};
}

base::Error App::SetRegion(std::string_view regionID) {
  const std::string region(base::TrimSpace(regionID));
  if (base::Error err = store_->Update([&](store::State& saved) {
        saved.LastRegionID = region;
        saved.AutoRegion = region.empty();
      })) {
    // The store keeps the choice in memory: it holds for this run only.
    setDetails(std::string(msg::kRegionNotSaved), "", std::string(code::kStoreWriteFailed));
    return err;
  }
  {
    std::lock_guard lock(mu_);
    regionID_ = region;
  }
  notify();
  switchIfConnected();
  return {};
}

void App::switchIfConnected() {
  int64_t generation = 0;
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (status_ != Status::kConnected) return;
    generation = connectGeneration_;
    ctx = generationCtx_;
  }
  // The generation's context: a disconnect that outdates it ends the switch wherever it is.
  spawn([this, generation, ctx = std::move(ctx)](const base::Context&) { switchRegion(ctx, generation); });
}

void App::switchRegion(const base::Context& ctx, int64_t generation) {
  disconnectWith(ctx, "region_switch", "", std::string(code::kRegionSwitch));
  int64_t run = 0;
  {
    std::lock_guard lock(mu_);
    // A disconnect of another kind, a sign-out or a mode switch came in between: it stands.
    if (connectGeneration_ != generation) return;
    run = reconnectRun_;
  }
  if (store_->State().BlockTrafficOnDrop()) holdTrafficClosed(run);
  const auto connect = [&] {
    auto [attemptCtx, cancel] = base::WithTimeout(ctx, connectTimeout_);
    const base::Error err = Connect(attemptCtx);
    cancel();
    return err;
  };
  // A failed switch, or one that a disconnect of another kind ended meanwhile, must not leave the
  // computer offline, nor a quarantine wish behind that the next connection's failed level would act on.
  if (!announceSwitch(generation) || connect()) liftQuarantine(false);
}

bool App::announceSwitch(int64_t generation) {
  std::string message = leakWarning("");  // empty unless the quarantine failed
  {
    std::lock_guard lock(mu_);
    if (connectGeneration_ != generation) return false;
    writeStatus(Status::kConnecting, std::move(message), "", std::string(code::kRegionSwitch));
  }
  notify();
  return true;
}

}  // namespace vantrel::app
