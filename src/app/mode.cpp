// The two working modes and the bypass engine: the mode switch, start and stop of the engine, the
// strategy choice, updates with their progress and the periodic look for new releases.
#include <string>

#include "app/app.h"
#include "app/internal.h"
#include "app/messages.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/text.h"

namespace vantrel::app {
namespace {

base::Error noBypassInBuild() { return base::Error::New("обход DPI недоступен в этой сборке"); }

}  // namespace

base::Error App::SetMode(const base::Context& ctx, std::string_view mode) {
  const std::string wanted = base::ToLower(base::TrimSpace(mode));
  if (!wanted.empty() && wanted != kBypassMode) return base::Error::New("неизвестный режим " + base::Quote(wanted));
  if (base::Error err = store_->Update([&](store::State& saved) { saved.Mode = wanted; })) return err;
  // A bypass failure belongs to the mode it happened in.
  clearZapretFailure();

  if (wanted.empty()) {
    // The tunnel is not brought up by itself: the person connects when they want to.
    if (zapret_) {
      if (base::Error err = zapret_->Stop()) {
        notify();
        return err;
      }
    }
  } else {
    // The bypass engine waits for the screen's start.
    disconnectWith(ctx, "mode_switch", "", "");
  }
  notify();
  return {};
}

base::Error App::StartZapret(const base::Context& ctx) {
  if (!zapret_) return noBypassInBuild();
  if (!elevated_) {
    setStatusDetailed(Status::kIdle, std::string(msg::kRelaunchElevated), "", std::string(code::kElevationRequired));
    return base::Error::New("нужны права администратора");
  }
  disconnectWith(ctx, "mode_switch", "", "");
  if (base::Error err = zapret_->Start(store_->State().ZapretStrategy)) {
    setStatusDetailed(Status::kIdle, humanZapretError(err), err.text(), std::string(code::kZapretFailed));
    return err;
  }
  clearZapretFailure();
  notify();
  return {};
}

base::Error App::StopZapret() {
  if (!zapret_) return {};
  if (base::Error err = zapret_->Stop()) return err;
  clearZapretFailure();
  notify();
  return {};
}

base::Error App::SetZapretStrategy(std::string_view strategy) {
  const std::string chosen(strategy);
  if (base::Error err = store_->Update([&](store::State& saved) { saved.ZapretStrategy = chosen; })) return err;
  if (zapret_ && zapret_->Running()) {
    if (base::Error err = zapret_->Start(chosen)) {
      setStatusDetailed(Status::kIdle, humanZapretError(err), err.text(), std::string(code::kZapretFailed));
      return err;
    }
  }
  clearZapretFailure();
  notify();
  return {};
}

base::Error App::UpdateZapret(const base::Context& ctx) {
  if (!zapret_) return noBypassInBuild();
  {
    std::lock_guard lock(mu_);
    if (zapretUpdating_) return base::Error::New("обновление уже идёт");
    zapretUpdating_ = true;
    zapretProgress_ = 0;
  }
  notify();

  const auto progress = [this](int64_t done, int64_t total) {
    {
      std::lock_guard lock(mu_);
      zapretProgress_ = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : -1;
    }
    notify();
  };
  // The person may have left bypass mode, or connected the tunnel, while the update ran.
  const base::Error err = zapret_->Update(ctx, progress, [this] { return bypassMayRun(); });
  // A mode switch between that last look and the restart found the engine stopped for the
  // install and had nothing to stop.
  if (!bypassMayRun() && zapret_->Running()) {
    if (base::Error stopped = zapret_->Stop()) {
      base::log::Printf("zapret: движок после обновления не остановлен: %w", {stopped});
    }
  }
  {
    std::lock_guard lock(mu_);
    zapretUpdating_ = false;
  }
  if (err) {
    setDetails(humanZapretError(err), err.text(), std::string(code::kZapretFailed));
    return err;
  }
  clearZapretFailure();
  notify();
  return {};
}

bool App::bypassMayRun() const { return store_->State().Mode == kBypassMode && !engine_->Running(); }

void App::clearZapretFailure() {
  std::lock_guard lock(mu_);
  if (errCode_ != code::kZapretFailed) return;
  message_.clear();
  details_.clear();
  errCode_.clear();
}

void App::WatchZapretUpdates(const base::Context& ctx) {
  if (!zapret_) return;
  // An engine left running by an earlier run is taken over.
  if (zapret_->Adopt(store_->State().ZapretStrategy)) notify();
  // A failed look is tried again at the next tick.
  const auto lookForRelease = [&] {
    auto [checkCtx, cancel] = base::WithTimeout(ctx, zapretCheckTimeout_);
    const base::Error err = zapret_->Refresh(checkCtx);
    cancel();
    if (!err) notify();
  };
  base::Ticker ticker(zapretCheckInterval_);
  lookForRelease();
  while (ticker.Wait(ctx) == base::Wake::kTick) lookForRelease();
}

}  // namespace vantrel::app
