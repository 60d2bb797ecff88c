// Building and ending the App.
#include "app/app.h"

#include <tuple>
#include <utility>

#include <vantrel/build_settings.h>

#include "base/system.h"
#include "base/text.h"
#include "vpn/engine.h"

namespace vantrel::app {
namespace {

// Zero and negative values both select the fallback, and there is no lower limit above that: for
// reportInterval, 0 or -1 s gives 30 s, while 1 ms is kept as 1 ms.
base::Duration orDefault(base::Duration given, base::Duration fallback) {
  return given > base::Duration::zero() ? given : fallback;
}

}  // namespace

std::unique_ptr<App> New(Options options) { return newWithTunnel(vpn::NewEngine(), std::move(options)); }

// Needs a non-null client and store, since both are used right after construction. Saved figures
// are loaded here, not in the constructor.
std::unique_ptr<App> newWithTunnel(std::shared_ptr<tunnel> engine, Options options) {
  // The constructor is private and open to this friend function, so std::make_unique could not
  // call it. `options` is moved from here on; later lines must read the App's own members.
  auto app = std::unique_ptr<App>(new App(std::move(engine), std::move(options)));
  // Read before mu_ is taken, which keeps the store's lock out of that hold. One read also makes
  // the fields below come from the same saved state.
  const store::State saved = app->store_->State();
  const bool signedIn = app->client_->Authenticated();
  {
    std::lock_guard lock(app->mu_);
    // These are restored even without tokens; in that case status_ keeps its initial kSignedOut.
    app->deviceID_ = saved.DeviceID;
    app->email_ = saved.Email;
    app->regionID_ = saved.LastRegionID;
    // Usage an earlier run could not report goes out with the first session of this one.
    app->backlog_ = {saved.UnsentBytesUp, saved.UnsentBytesDown};
    // Start-up handed the client saved tokens.
    if (signedIn) app->status_ = Status::kIdle;
  }
  return app;
}

// Members are initialised in the header's declaration order, not in the order of this list, so an
// initialiser that reads another member must respect that order. An absent sinceBoot is replaced,
// but the other functions may stay empty and need a test before each call. A non-empty
// reconnectPauses is taken as given, without checking its entries.
App::App(std::shared_ptr<tunnel> engine, Options options)
    : client_(std::move(options.client)),
      store_(std::move(options.store)),
      engine_(std::move(engine)),
      version_(std::move(options.version)),
      elevated_(options.elevated),
      logLevel_(std::move(options.logLevel)),
      logPath_(std::move(options.logPath)),
      openExternal_(std::move(options.openExternal)),
      zapret_(std::move(options.zapret)),
      networkUp_(std::move(options.networkUp)),
      beforeWipe_(std::move(options.beforeWipe)),
      autostartGet_(std::move(options.autostartGet)),
      autostartSet_(std::move(options.autostartSet)),
      versionCode_(options.versionCode),
      foreignProfile_(options.foreignProfile),
      tunnelUnsupported_(std::move(options.tunnelUnsupported)),
      accountWatchInterval_(orDefault(options.accountWatchInterval, kAccountWatchInterval)),
      policyWatchInterval_(orDefault(options.policyWatchInterval, kPolicyWatchInterval)),
      policyFetchTimeout_(orDefault(options.policyFetchTimeout, kPolicyFetchTimeout)),
      logoutTimeout_(orDefault(options.logoutTimeout, kLogoutTimeout)),
      eventTimeout_(orDefault(options.eventTimeout, kEventTimeout)),
      reportFlushTimeout_(orDefault(options.reportFlushTimeout, kReportFlushTimeout)),
      lostReportFlushTimeout_(orDefault(options.lostReportFlushTimeout, kLostReportFlushTimeout)),
      connectTimeout_(orDefault(options.connectTimeout, kConnectTimeout)),
      probeTimeout_(orDefault(options.probeTimeout, kProbeTimeout)),
      probePause_(orDefault(options.probePause, kProbePause)),
      connectivityCheckURL_(base::IsBlank(options.connectivityCheckURL) ? std::string(settings::kConnectivityCheckURL)
                                                                         : std::move(options.connectivityCheckURL)),
      reportInterval_(orDefault(options.reportInterval, kReportInterval)),
      reportByteCeiling_(options.reportByteCeiling > 0 ? options.reportByteCeiling : kReportByteCeiling),
      sampleInterval_(orDefault(options.sampleInterval, kSampleInterval)),
      quotaCheckInterval_(orDefault(options.quotaCheckInterval, kQuotaCheckInterval)),
      healthTick_(orDefault(options.healthTick, kHealthTick)),
      healthGap_(orDefault(options.healthGap, kHealthGap)),
      reconnectPauses_(options.reconnectPauses.empty()
                           ? std::vector<base::Duration>(kReconnectPauses.begin(), kReconnectPauses.end())
                           : std::move(options.reconnectPauses)),
      quarantineDeadline_(orDefault(options.quarantineDeadline, kQuarantineDeadline)),
      probeNowTimeout_(orDefault(options.probeNowTimeout, kProbeNowTimeout)),
      ownChangeWindow_(orDefault(options.ownChangeWindow, kOwnChangeWindow)),
      sinceBoot_(options.sinceBoot ? std::move(options.sinceBoot) : std::function<base::Duration()>(base::SinceBoot)),
      zapretCheckInterval_(orDefault(options.zapretCheckInterval, kZapretCheckInterval)),
      zapretCheckTimeout_(orDefault(options.zapretCheckTimeout, kZapretCheckTimeout)) {
  // Done in the body because tasks_ is declared last and does not exist yet when generationCtx_ is
  // initialised. Cancelling tasks_ therefore also ends the work of the current generation.
  std::tie(generationCtx_, endGeneration_) = base::WithCancel(tasks_.context());
}

App::~App() {
  // Background tasks first: they use every field below.
  tasks_.Cancel();
  // Cancel has to come first: tasks that loop until their context ends would otherwise keep this
  // wait from finishing.
  tasks_.Join();

  // Session watchers still running (the App went without a teardown) call back into it; end them
  // while the fields they touch still exist.
  auto [monitor, reporter, stopHealth] = takeSessionWatchers();
  if (stopHealth) stopHealth();
  // Explicit resets end the watchers before the listeners close; left to scope exit, they would
  // outlive CloseAll.
  monitor.reset();
  reporter.reset();

  listeners_.CloseAll();
}

// The destructor waits for the task, so it may use the App throughout, but it must return soon
// after its context ends or destruction stalls.
void App::spawn(std::function<void(const base::Context&)> task) { tasks_.Go(std::move(task)); }

}  // namespace vantrel::app
