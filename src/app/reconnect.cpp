// Reconnection after a loss: the loop of passes with growing pauses, each a new connection
// attempt, under the traffic quarantine when the person wants traffic held closed.
#include <string>
#include <utility>

#include "api/error.h"
#include "app/app.h"
#include "app/connect_errors.h"
#include "app/internal.h"
#include "app/messages.h"

namespace vantrel::app {

bool isPermanentFailure(const base::Error& err) {
  static constexpr std::string_view kPermanentCodes[] = {
      "unauthorized",        "device_revoked",       "update_required",       "free_tier_disabled",
      "region_not_allowed",  "capability_disabled",  "free_quota_exhausted",  "device_limit_exceeded",
      "invalid_refresh_token", "transport_not_supported",
  };
  if (err.As<TransportUnavailableError>() != nullptr) return true;
  const auto* backend = err.As<api::Error>();
  if (backend == nullptr) return false;
  for (std::string_view code : kPermanentCodes) {
    if (backend->Code == code) return true;
  }
  return false;
}

void App::tunnelLost() {
  int64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = connectGeneration_;
  }
  disconnectWith(base::Context::Background(), "tunnel_lost", std::string(msg::kConnectionLost),
                 std::string(code::kTunnelLost));
  bool unchanged = false;
  {
    std::lock_guard lock(mu_);
    unchanged = connectGeneration_ == generation;
  }
  if (unchanged) {
    startReconnect(generation);
  } else {
    // Another disconnect came meanwhile: its end stands, without the loss's message.
    publishFinalStatus("", "");
  }
}

void App::startReconnect(int64_t generation) {
  auto [ctx, cancel] = base::WithCancel(tasks_.context());
  int64_t run = 0;
  bool blockOnDrop = false;
  {
    std::lock_guard lock(mu_);
    if (connectGeneration_ != generation || reconnectCancel_) {
      cancel();
      return;
    }
    reconnectCancel_ = cancel;
    reconnectAttempt_ = 1;
    run = ++reconnectRun_;
    blockOnDrop = store_->State().BlockTrafficOnDrop();
  }
  if (blockOnDrop) holdTrafficClosed(run);
  spawn([this, ctx = std::move(ctx), run](const base::Context&) { reconnectLoop(ctx, run); });
}

base::Duration App::reconnectPause(int64_t pass) const {
  const size_t last = reconnectPauses_.size() - 1;
  return reconnectPauses_[static_cast<size_t>(pass) < last ? static_cast<size_t>(pass) : last];
}

void App::reconnectLoop(const base::Context& ctx, int64_t run) {
  const base::Clock::time_point started = base::Clock::now();
  int64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = connectGeneration_;
  }
  bool released = false;

  for (int64_t pass = 0;; ++pass) {
    {
      std::lock_guard lock(mu_);
      if (reconnectRun_ != run || connectGeneration_ != generation) break;
      // A connection came up meanwhile (an attempt that a network change overtook): nothing to reconnect.
      if (status_ == Status::kConnected) break;
      reconnectAttempt_ = pass + 1;
    }
    setStatusDetailed(Status::kConnecting, reconnectStatus(pass), "", std::string(code::kReconnecting));
    if (!ctx.SleepFor(reconnectPause(pass)) || ctx.Done()) break;
    if (!client_->Authenticated()) {
      signedOutWith(std::string(msg::kSessionInvalid));
      break;
    }
    if (!hasUnderlyingNetwork()) {
      setStatusDetailed(Status::kConnecting, std::string(msg::kNoNetwork), "", std::string(code::kReconnecting));
      continue;
    }
    auto [attemptCtx, cancelAttempt] = base::WithTimeout(ctx, connectTimeout_);
    const base::Error err = Connect(attemptCtx);
    cancelAttempt();
    if (!err || ctx.Done() || isPermanentFailure(err)) break;
    if (!store_->State().BlockTrafficOnDrop()) continue;
    if (base::Clock::now() - started > quarantineDeadline_) {
      // The computer must not stay without internet: lift the quarantine once and keep trying.
      if (!released) {
        liftQuarantine(true);
        released = true;
      }
      continue;
    }
    if (!engine_->Running()) holdTrafficClosed(run);  // the failed attempt left nothing up
  }

  {
    std::lock_guard lock(mu_);
    // A newer loop or a teardown owns the state now.
    if (reconnectRun_ != run) return;
    reconnectCancel_ = nullptr;
    reconnectAttempt_ = 0;
  }
  liftQuarantine(false);
}

bool App::stopReconnect() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(reconnectCancel_);
    reconnectCancel_ = nullptr;
    reconnectAttempt_ = 0;
    // A running loop finds its run number outdated at its next check and leaves its cleanup to us.
    ++reconnectRun_;
    if (cancel) {
      // The flags describe that loop's quarantine; left set, they would put a false warning on
      // the next loop's or switch's status.
      trafficOpen_ = false;
      quarantineWanted_ = false;
      trafficReleased_ = false;
    }
  }
  if (!cancel) return false;
  cancel();  // also cancels a Connect the loop is running
  return true;
}

std::string App::reconnectStatus(int64_t pass) const {
  if (pass == 0) return leakWarning(msg::kConnectionLost);
  return leakWarning(base::Format(msg::kConnectionLostAttempt, {pass + 1}));
}

std::string App::leakWarning(std::string_view message) const {
  bool open = false;
  bool released = false;
  {
    std::lock_guard lock(mu_);
    open = trafficOpen_;
    released = trafficReleased_;
  }
  std::string_view suffix;
  if (released) {
    suffix = msg::kTrafficReleased;
  } else if (open) {
    suffix = msg::kTrafficNotBlocked;
  } else {
    return std::string(message);
  }
  if (message.empty()) return std::string(suffix);
  return std::string(message) + " " + std::string(suffix);
}

}  // namespace vantrel::app
