// The one teardown every end of a session goes through, the disconnect event it reports, and the
// status it leaves behind.
#include <chrono>
#include <utility>

#include "app/app.h"
#include "base/text.h"

namespace vantrel::app {

App::SessionWatchers App::takeSessionWatchers() {
  std::lock_guard lock(mu_);
  return SessionWatchers{std::move(monitor_), std::move(reporter_), std::move(stopHealth_)};
}

void App::stopSessionWatchers(SessionWatchers watchers, const base::Context& ctx, base::Duration flushLimit) {
  if (watchers.stopHealth) watchers.stopHealth();
  if (watchers.monitor) {
    watchers.monitor->Stop();
    watchers.monitor.reset();
  }
  if (!watchers.reporter) return;
  // One last sample and report; what the backend did not take goes out with the next session.
  auto [flushCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), flushLimit);
  watchers.reporter->Stop(flushCtx);
  cancel();
  const quota::Counters pending = watchers.reporter->Pending();
  quota::Counters unsent;
  {
    std::lock_guard lock(mu_);
    if (pending.Up > 0 || pending.Down > 0) {
      backlog_.Up += pending.Up;
      backlog_.Down += pending.Down;
    }
    unsent = backlog_;
  }
  saveUnsentUsage(unsent);
}

base::Duration App::reportFlushTimeout(std::string_view reason) const {
  // A lost tunnel is about to be reconnected: its last report must not hold that up.
  return reason == "tunnel_lost" ? lostReportFlushTimeout_ : reportFlushTimeout_;
}

void App::disconnectWith(const base::Context& ctx, std::string_view reason, std::string message, std::string code) {
  // Pending region switches and reconnection loops compare the generation and give up; a loss and
  // a region switch continue into a new connection and keep it.
  if (reason != "region_switch" && reason != "tunnel_lost") {
    auto [nextCtx, endNext] = base::WithCancel(tasks_.context());
    base::CancelFunc endGeneration;
    {
      std::lock_guard lock(mu_);
      ++connectGeneration_;
      generationCtx_ = std::move(nextCtx);
      endGeneration = std::exchange(endGeneration_, std::move(endNext));
    }
    // A region switch under way ends, also inside its connection attempt.
    endGeneration();
  }
  const bool stoppedLoop = reason != "tunnel_lost" && stopReconnect();

  base::CancelFunc cancelAttempt;
  {
    std::lock_guard lock(mu_);
    cancelAttempt = connectCancel_;
  }
  if (cancelAttempt) cancelAttempt();
  // Waits until a cancelled attempt has published its failure.
  std::lock_guard teardown(connectMu_);

  const base::Duration uptime = engine_->Uptime();
  SessionWatchers watchers = takeSessionWatchers();
  const bool running = engine_->Running();  // tunnel or quarantine
  const bool sessionRan = running || watchers.reporter || watchers.monitor;
  if (sessionRan) setStatus(Status::kDisconnecting);
  stopSessionWatchers(std::move(watchers), ctx, reportFlushTimeout(reason));

  if (sessionRan) {
    stopEngine();
    quota::Counters session;
    int64_t level = 0;
    std::string region;
    {
      std::lock_guard lock(mu_);
      session = session_;
      level = level_.Level;
      region = regionID_;
      level_ = {};
    }
    reportDisconnect(reason, code, std::move(region), session.Up, session.Down, level, uptime);
    publishFinalStatus(std::move(message), std::move(code));
  } else if (cancelAttempt || !message.empty() || stoppedLoop || statusUnsettled()) {
    publishFinalStatus(std::move(message), std::move(code));
  }
}

bool App::statusUnsettled() const {
  std::lock_guard lock(mu_);
  return status_ != Status::kIdle && status_ != Status::kSignedOut;
}

void App::Disconnect(const base::Context& ctx, std::string_view reason) { disconnectWith(ctx, reason, "", ""); }

void App::Shutdown() {
  if (zapret_) (void)zapret_->Stop();
  disconnectWith(base::Context::Background(), "shutdown", "", "");
}

void App::ShutdownFast() {
  // The system gives the process no time for network traffic: no report, no event, no status.
  if (zapret_) (void)zapret_->Stop();
  stopReconnect();
  stopEngine();
}

void App::reportDisconnect(std::string_view reason, std::string_view code, std::string region, int64_t bytesUp,
                           int64_t bytesDown, int64_t level, base::Duration uptime) {
  if (level == 0 && bytesUp == 0 && bytesDown == 0) return;
  api::VPNEvent event;
  event.EventType = "disconnect";
  event.Level = level;
  event.Region = std::move(region);
  event.DisconnectReason = base::IsBlank(reason) ? "user" : std::string(reason);
  event.SessionDurationS = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  event.BytesUploaded = bytesUp;
  event.BytesDownloaded = bytesDown;
  if (code != "region_switch") event.ErrorMessage = std::string(code);
  spawn([this, event = std::move(event)](const base::Context& ctx) {
    auto [eventCtx, cancel] = base::WithTimeout(ctx, eventTimeout_);
    (void)client_->ReportVPNEvent(eventCtx, event);
    cancel();
  });
}

void App::publishFinalStatus(std::string message, std::string code) {
  if (!client_->Authenticated()) {
    signedOutWith(std::move(message));
    return;
  }
  setStatusDetailed(Status::kIdle, std::move(message), "", std::move(code));
  // Quota and subscription figures are fresh after every session.
  startRefresh();
}

}  // namespace vantrel::app
