// Bringing the tunnel up: preconditions, the allocation, the levels tried in order until one is
// proven to carry traffic, and the one place every failure is published.
#include <algorithm>
#include <chrono>
#include <utility>

#include "api/error.h"
#include "app/app.h"
#include "app/connect_errors.h"
#include "app/internal.h"
#include "app/messages.h"
#include "base/text.h"
#include "vpn/config.h"

namespace vantrel::app {

// Takes one connection attempt from its preconditions to a published status. Connect checks the
// session, tunnel support and rights, then holds a ConnectScope, which lets one attempt run at a
// time and makes it cancellable. With an allocation in hand, startBestLevel drops the levels the
// engine cannot run, applies the chosen transport and starts the rest in ascending order until
// verifyTunnel accepts one. Failures from the device step onward go through failConnect; success
// starts the watchers before kConnected is published. The fields shared with other threads are
// touched under mu_, in short blocks that end before any backend or engine call.
class App::ConnectScope {
 public:
  // Waits for another attempt or a teardown to finish, then makes the attempt cancellable by a
  // disconnect.
  ConnectScope(App& app, const base::Context& ctx) : app_(app), lock_(app.connectMu_) {
    auto [attemptCtx, cancel] = base::WithCancel(ctx);
    ctx_ = std::move(attemptCtx);
    cancel_ = std::move(cancel);
    std::lock_guard lock(app_.mu_);
    // Guarded by mu_, not connectMu_: the attempt holds connectMu_ to its end, so a canceller
    // could not wait for it.
    app_.connectCancel_ = cancel_;
  }
  ~ConnectScope() {
    {
      std::lock_guard lock(app_.mu_);
      // Members are destroyed after this body, so connectMu_ is still held here and the next
      // attempt's cancel function cannot be wiped by mistake.
      app_.connectCancel_ = nullptr;
    }
    // Runs on each way out, success included, so work that must outlive the attempt cannot use
    // ctx().
    cancel_();
  }
  ConnectScope(const ConnectScope&) = delete;
  ConnectScope& operator=(const ConnectScope&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  App& app_;
  std::lock_guard<std::mutex> lock_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// Sorts a copy by level number and splits it on vpn::Supported, where an error means the engine
// cannot run the level. Levels 3 (vless), 1 (vless) and 2 (vmess) give runnable 1, 3 and one line
// about 2.
std::pair<std::vector<api::Level>, std::vector<std::string>> runnableLevels(const std::vector<api::Level>& levels) {
  std::vector<api::Level> sorted = levels;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const api::Level& a, const api::Level& b) { return a.Level < b.Level; });
  std::vector<api::Level> runnable;
  std::vector<std::string> lines;
  for (api::Level& level : sorted) {
    if (base::Error err = vpn::Supported(level)) {
      lines.push_back(err.text());
    } else {
      runnable.push_back(std::move(level));
    }
  }
  return {std::move(runnable), std::move(lines)};
}

// Both sides are trimmed and lower-cased, so " VLESS " matches "vless", while a level with a blank
// transport is dropped once one is chosen. Appends to lines, which keeps the reasons from
// runnableLevels in front.
std::vector<api::Level> filterByTransport(const std::vector<api::Level>& levels, std::string_view transport,
                                          std::vector<std::string>& lines) {
  const std::string chosen = base::ToLower(base::TrimSpace(transport));
  std::vector<api::Level> kept;
  for (const api::Level& level : levels) {
    if (base::ToLower(base::TrimSpace(level.Transport)) == chosen) {
      kept.push_back(level);
    } else {
      lines.push_back(base::Format("уровень %d пропущен: выбран протокол %s", {level.Level, std::string(transport)}));
    }
  }
  return kept;
}

// Starts from the quarantine's options, so a level and the quarantine share TUN settings and log
// target.
StartOptions App::levelStartOptions(const api::Level& level, const api::RoutingPolicy& routing) const {
  StartOptions options = quarantineStartOptions();
  options.Level = level;
  options.RoutingPolicy = routing;
  return options;
}

StartOptions App::quarantineStartOptions() const {
  StartOptions options;
  options.Tun = vpn::DefaultTunOptions();
  options.LogLevel = logLevel_;
  options.LogPath = logPath_;
  return options;
}

// An empty error is returned only after kConnected has been set. The checks above the scope do not
// take connectMu_, so a call refused there does not wait for a running attempt.
base::Error App::Connect(const base::Context& ctx) {
  if (!client_->Authenticated()) {
    signedOutWith(std::string(msg::kSessionInvalid));
    return base::Error::New("сессия недействительна");
  }
  if (!tunnelUnsupported_.empty()) {
    setStatusDetailed(Status::kIdle, tunnelUnsupported_, "", std::string(code::kTunnelUnsupported));
    return base::Error::New(tunnelUnsupported_);
  }
  if (!elevated_) {
    setStatusDetailed(Status::kIdle, std::string(msg::kRelaunchElevated), "", std::string(code::kElevationRequired));
    return base::Error::New("нужны права администратора: запустите приложение от имени администратора");
  }

  ConnectScope attempt(*this, ctx);
  // Taken after the wait for connectMu_, so the reported connect time leaves out the queueing.
  const base::Clock::time_point started = base::Clock::now();
  // Ended while it waited for its turn (a disconnect, a mode switch): what ended it publishes.
  if (base::Error ended = attempt.ctx().Err()) return ended;
  if (base::Error refused = bypassRefusal()) return refused;

  // The quarantine counts as a running engine too, so without the second condition it would pass
  // for a tunnel.
  if (engine_->Running() && !engine_->Blocking()) {
    {
      std::lock_guard lock(mu_);
      quarantineWanted_ = false;
    }
    setStatus(Status::kConnected);
    return {};
  }
  // A session whose engine stopped under it still has its watchers: they end with their last
  // sample and report before the new session's start. The session was lost: the short limit.
  stopSessionWatchers(takeSessionWatchers(), attempt.ctx(), lostReportFlushTimeout_);

  bool switching = false;
  {
    std::lock_guard lock(mu_);
    // Read before the status is rewritten, because setStatus clears the code and the region switch
    // would stop showing while connecting.
    switching = errCode_ == code::kRegionSwitch;
  }
  if (switching) {
    setStatusDetailed(Status::kConnecting, "", "", std::string(code::kRegionSwitch));
  } else {
    setStatus(Status::kConnecting);
  }

  auto deviceID = ensureDevice(attempt.ctx());
  if (!deviceID.ok()) {
    failConnect(deviceID.error());
    return deviceID.error();
  }

  bool updateRequired = false;
  bool freeTierEnabled = false;
  bool premium = false;
  {
    std::lock_guard lock(mu_);
    updateRequired = updateRequired_;
    freeTierEnabled = freeTierEnabled_;
    premium = premium_;
  }
  base::Error refused;
  // Built as api::Error so that failConnect finds the code as it would in a backend answer. The
  // version gate comes first and stops premium users too; the other stops only those without
  // premium.
  if (updateRequired) {
    refused = api::Error{.Code = std::string(code::kUpdateRequired), .Message = "версия устарела"}.err();
  } else if (!freeTierEnabled && !premium) {
    refused = api::Error{.Code = std::string(code::kFreeTierDisabled), .Message = "бесплатный доступ временно выключен"}.err();
  }
  if (refused) {
    failConnect(refused);
    return refused;
  }

  const store::State saved = store_->State();
  // A blank saved region asks for automatic choice even with AutoRegion off, as there is no region
  // to name.
  const bool autoRegion = saved.AutoRegion || base::IsBlank(saved.LastRegionID);
  std::vector<std::string> transports;
  if (!saved.Transport.empty()) transports.push_back(saved.Transport);
  auto allocation = client_->Allocate(attempt.ctx(), *deviceID, saved.LastRegionID, autoRegion, transports);
  if (!allocation.ok()) {
    base::Error err = allocation.error();
    if (const auto* backend = err.As<api::Error>(); backend != nullptr && backend->Code == code::kTransportNotSupported) {
      err = MakeTransportUnavailable(saved.Transport, err);
    }
    failConnect(err);
    return err;
  }

  auto level = startBestLevel(attempt.ctx(), *allocation);
  if (!level.ok()) {
    failConnect(level.error());
    return level.error();
  }
  {
    std::lock_guard lock(mu_);
    level_ = *level;
    regionID_ = allocation->RegionID;
  }
  startWatchers(*deviceID, allocation->RegionID);
  {
    std::lock_guard lock(mu_);
    // Dropped only once a level is proven; the failing returns above come before it.
    quarantineWanted_ = false;
  }
  setStatus(Status::kConnected);
  reportConnect(level->Level, allocation->RegionID, base::Clock::now() - started);
  return {};
}

// The saved mode and the running engine are both asked, since either can hold without the other.
// zapret_ may be null.
base::Error App::bypassRefusal() const {
  // Both engines take the machine's traffic: they never run together.
  if (store_->State().Mode == kBypassMode || (zapret_ && zapret_->Running())) {
    return base::Error::New("туннель не подключается, пока выбран обход DPI");
  }
  return {};
}

void App::reportConnect(int64_t level, std::string region, base::Duration connectTime) {
  api::VPNEvent event;
  event.EventType = "connect";
  event.Level = level;
  event.ConnectTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(connectTime).count();
  event.Region = std::move(region);
  // A slow backend must not delay "connected", and the attempt's end must not cancel the report:
  // it runs in a task of its own under the App's context.
  spawn([this, event = std::move(event)](const base::Context& appCtx) {
    auto [eventCtx, cancel] = base::WithTimeout(appCtx, eventTimeout_);
    (void)client_->ReportVPNEvent(eventCtx, event);
    cancel();
  });
}

// With no transport chosen, a list of unsupported levels only skips the loop and ends as
// ConnectFailure, with the reasons in lines. A chosen transport that leaves no level gets its own
// error instead.
base::Result<api::Level> App::startBestLevel(const base::Context& ctx, const api::Allocation& allocation) {
  if (allocation.Levels.empty()) return kErrEmptyAllocation;
  auto [levels, lines] = runnableLevels(allocation.Levels);
  const std::string transport = store_->State().Transport;
  if (!transport.empty()) {
    levels = filterByTransport(levels, transport, lines);
    if (levels.empty()) return MakeTransportUnavailable(transport);
  }
  for (const api::Level& level : levels) {
    // Tested before each start, so a cancelled attempt returns the context's error and starts no
    // further level.
    if (base::Error ended = ctx.Err()) {
      stopEngine();
      return ended;
    }
    const StartOptions options = levelStartOptions(level, allocation.RoutingPolicy);
    if (base::Error err = ownEngineChange([&] { return engine_->Start(ctx, options); })) {
      lines.push_back(base::Format("уровень %d: %v", {level.Level, err}));
      reholdQuarantine();
      continue;
    }
    base::Error unproven = verifyTunnel(ctx);
    if (!unproven) return level;
    stopEngine();
    lines.push_back(base::Format("уровень %d: %v", {level.Level, unproven}));
    reholdQuarantine();
  }
  return MakeConnectFailure(std::move(lines));
}

// An api::Error found in err supplies the code. A chosen transport that matched no level has no
// backend error behind it and gets its code here; a ConnectFailure leaves the code empty.
void App::failConnect(const base::Error& err) {
  std::string failureCode;
  if (const auto* backend = err.As<api::Error>()) failureCode = backend->Code;
  if (failureCode.empty() && err.As<TransportUnavailableError>() != nullptr) {
    failureCode = std::string(code::kTransportNotSupported);
  }
  // A half-started tunnel goes; a traffic quarantine stays.
  if (!engine_->Blocking()) stopEngine();
  // Asked again because the session can end during the attempt.
  if (client_->Authenticated()) {
    setStatusDetailed(Status::kIdle, humanError(err), errorDetails(err), std::move(failureCode));
  } else {
    signedOutWith(humanError(err));
  }
}

}  // namespace vantrel::app
