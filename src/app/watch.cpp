// The watchers of a connected session: the traffic reporter with its usage reports, the free-quota
// monitor and the health watch, and the session endings they start.
#include <string>
#include <utility>

#include "api/error.h"
#include "app/app.h"
#include "app/internal.h"
#include "app/messages.h"

namespace vantrel::app {

void App::startWatchers(const std::string& deviceID, const std::string& regionID) {
  quota::Counters backlog;
  {
    std::lock_guard lock(mu_);
    backlog = backlog_;
    backlog_ = {};
    session_ = {};
    speed_ = {};
  }

  // Every watcher lives under the App's context: it ends at the teardown, or with the App.
  quota::ReporterOptions reporting;
  reporting.Read = [this](const base::Context& ctx) -> base::Result<quota::Counters> {
    auto traffic = engine_->Traffic(ctx);
    if (!traffic.ok()) return traffic.error();
    return quota::Counters{traffic->Up, traffic->Down};
  };
  reporting.Send = [this, deviceID, regionID](const base::Context& ctx, int64_t up, int64_t down) {
    return sendUsage(ctx, deviceID, regionID, up, down);
  };
  reporting.Interval = reportInterval_;
  reporting.ByteCeiling = reportByteCeiling_;
  reporting.SampleInterval = sampleInterval_;
  reporting.OnSession = [this](quota::Counters session, quota::Speed speed) { setSessionFigures(session, speed); };
  reporting.Permanent = isUnrepeatableReport;
  reporting.Backlog = backlog;
  std::unique_ptr<quota::Reporter> reporter = quota::NewReporter(std::move(reporting));
  reporter->Start(tasks_.context());

  quota::MonitorOptions watching;
  watching.Fetch = [this](const base::Context& ctx) { return fetchFreeQuota(ctx); };
  watching.PremiumActive = [this] {
    std::lock_guard lock(mu_);
    return premium_;
  };
  // The teardown stops the monitor: it must run outside the monitor's own task.
  watching.OnExpired = [this](const std::string& reason) {
    spawn([this, reason](const base::Context&) { quotaExpired(reason); });
  };
  watching.Interval = quotaCheckInterval_;
  std::unique_ptr<quota::Monitor> monitor = quota::NewMonitor(std::move(watching));
  monitor->Start(tasks_.context());

  auto [healthCtx, stopHealth] = base::WithCancel(tasks_.context());
  spawn([this, healthCtx = std::move(healthCtx)](const base::Context&) { watchTunnelHealth(healthCtx); });

  std::lock_guard lock(mu_);
  // Nothing is replaced here: Connect has ended an earlier session's watchers outside mu_.
  reporter_ = std::move(reporter);
  monitor_ = std::move(monitor);
  stopHealth_ = std::move(stopHealth);
}

base::Error App::sendUsage(const base::Context& ctx, const std::string& deviceID, const std::string& regionID,
                           int64_t up, int64_t down) {
  auto usage = client_->ReportUsage(ctx, deviceID, regionID, up, down);
  if (!usage.ok()) {
    const base::Error& err = usage.error();
    if (!client_->Authenticated()) {
      spawn([this](const base::Context&) { sessionLost(); });
    } else if (isNetworkError(err)) {
      // The tunnel may be what failed: check it now rather than at the next health tick.
      spawn([this](const base::Context&) { probeNow(); });
    }
    // Kept across a crash or a quit: the next session sends what this batch held.
    saveUnsentUsage(isUnrepeatableReport(err) ? quota::Counters{} : quota::Counters{up, down});
    return err;
  }
  saveUnsentUsage({});
  applyReportedUsage(usage->Used, usage->Limit, usage->ResetDate, usage->Blocked);
  return {};
}

void App::applyReportedUsage(int64_t used, int64_t limit, const std::string& /*resetDate*/, bool blocked) {
  if (limit <= 0) return;  // no free quota applies
  bool premium = false;
  {
    std::lock_guard lock(mu_);
    quota_.BaseQuotaBytes = limit;
    quota_.BonusQuotaBytes = 0;
    quota_.UsedBytes = used;
    quota_.RemainingBytes = std::max<int64_t>(limit - used, 0);
    premium = premium_;
  }
  notify();
  if (premium || (!blocked && limit - used > 0)) return;
  spawn([this](const base::Context& ctx) {
    disconnectWith(ctx, "quota_exhausted", std::string(msg::kFreeQuotaExhausted), std::string(code::kFreeQuotaExhausted));
  });
}

void App::setSessionFigures(quota::Counters session, quota::Speed speed) {
  {
    std::lock_guard lock(mu_);
    session_ = session;
    speed_ = speed;
  }
  notify();
}

base::Result<quota::State> App::fetchFreeQuota(const base::Context& ctx) {
  auto state = client_->FreeAccessState(ctx);
  if (!state.ok()) return state.error();
  {
    std::lock_guard lock(mu_);
    quota_ = *state;
  }
  notify();
  return quota::State{state->TotalQuotaBytes(), state->RemainingBytes, parseTime(state->RewardedSessionExpiresAt)};
}

void App::quotaExpired(const std::string& reason) {
  const std::string_view message = reason == quota::kReasonLeaseExpired ? msg::kFreeSessionOver : msg::kFreeQuotaExhausted;
  disconnectWith(base::Context::Background(), reason, std::string(message), std::string(code::kFreeQuotaExhausted));
}

void App::sessionLost() {
  disconnectWith(base::Context::Background(), "session_lost", std::string(msg::kSessionInvalid),
                 std::string(code::kUnauthorized));
}

bool isUnrepeatableReport(const base::Error& err) {
  const auto* backend = err.As<api::Error>();
  return backend != nullptr && backend->FromBackend && backend->Status >= 400 && backend->Status <= 499 &&
         backend->Status != 401 && backend->Status != 429;
}

void App::watchTunnelHealth(const base::Context& ctx) {
  base::Ticker ticker(healthTick_);
  base::Duration previous = sinceBoot_();
  int failures = 0;
  while (ticker.Wait(ctx) == base::Wake::kTick) {
    // The monotonic clock of the ticker stands still while the computer sleeps; this one does not.
    const base::Duration now = sinceBoot_();
    if (now - previous > healthGap_) failures = 0;
    previous = now;

    if (!engine_->Running()) return;  // stopped by someone else: nothing to watch
    if (!client_->Authenticated()) {
      sessionLost();
      return;
    }
    if (!verifyTunnel(ctx)) {
      failures = 0;
      continue;
    }
    if (ctx.Done()) return;
    if (++failures >= kHealthFailures) {
      tunnelLost();
      return;
    }
  }
}

}  // namespace vantrel::app
