// The application core: the one App that holds the client's live state and runs every operation the
// screen, the tray and start-up ask for. Each concern lives in a file of its own (publish.cpp,
// state.cpp, account.cpp, devices.cpp, policy.cpp, links.cpp, disconnect.cpp, …).
//
// Locks: connectMu_ before mu_, mu_ before the store's own lock. The listener registry's lock is
// never taken under mu_: notifications go out only after mu_ is released. mu_ is held for short
// reads and writes only, never across a backend call, an engine start or stop, a store write or a
// wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "app/listeners.h"
#include "app/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"
#include "quota/monitor.h"
#include "quota/reporter.h"
#include "store/store.h"
#include "vpn/tunnel.h"

namespace vantrel::app {

// The tunnel engine as the core drives it (the engine adapter's interface; tests give their own).
using tunnel = vpn::Tunnel;
using StartOptions = vpn::StartOptions;
using Traffic = vpn::Traffic;

// What the bypass controller reports.
struct BypassStatus {
  std::string Installed;  // installed version; empty when none
  std::string Latest;     // newest release seen; empty before the first successful Refresh
  bool UpdateAvailable = false;
  bool InstallAvailable = false;
  bool Running = false;
  std::string Strategy;   // the last started or adopted strategy
  std::vector<ZapretStrategy> Strategies;  // of the current install
  std::string Notes;      // release notes of the newest release
};

// Bytes done and bytes in all (0 or less when unknown) of a running bypass update.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;
// Whether an update may start the engine it stopped for the install again.
using RestartCheck = std::function<bool()>;

// The bypass controller as the core drives it. Only success or failure of Refresh and Update
// matters here; what they found shows in the next Status.
class bypass {
 public:
  virtual ~bypass() = default;

  // Takes over an engine left running by an earlier run.
  virtual bool Adopt(const std::string& strategy) = 0;
  // Looks for the newest release.
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  virtual bool Running() = 0;
  virtual base::Error Start(const std::string& strategy) = 0;
  // Its Strategy is the running engine's, or while the engine is stopped the one Start(chosen)
  // would run.
  virtual BypassStatus Status(const std::string& chosen) = 0;
  virtual base::Error Stop() = 0;
  // Installs the newest release. An engine stopped for the install is started again only when
  // `mayRestart` allows it at the end.
  virtual base::Error Update(const base::Context& ctx, ProgressFunc progress, RestartCheck mayRestart) = 0;
};

// Defaults of the periods and time limits (Options).
inline constexpr base::Duration kAccountWatchInterval = std::chrono::minutes(5);
inline constexpr base::Duration kPolicyWatchInterval = std::chrono::hours(6);
inline constexpr base::Duration kPolicyFetchTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kLogoutTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kEventTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kReportFlushTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kLostReportFlushTimeout = std::chrono::seconds(2);
// Connection and its proof.
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(90);  // each reconnection attempt
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(7);     // each probe request
inline constexpr base::Duration kProbePause = std::chrono::seconds(1);       // between two probe passes
// Session watch.
inline constexpr base::Duration kReportInterval = std::chrono::seconds(30);
inline constexpr int64_t kReportByteCeiling = 16 * 1024 * 1024;
inline constexpr base::Duration kSampleInterval = std::chrono::seconds(2);
inline constexpr base::Duration kQuotaCheckInterval = std::chrono::seconds(60);
inline constexpr base::Duration kHealthTick = std::chrono::seconds(45);
inline constexpr base::Duration kHealthGap = std::chrono::seconds(135);  // longer: the computer slept
inline constexpr int kHealthFailures = 2;                                // failed checks that mean a loss
// Loss and reconnection.
inline constexpr std::array<base::Duration, 6> kReconnectPauses = {
    std::chrono::seconds(2),  std::chrono::seconds(5),  std::chrono::seconds(10),
    std::chrono::seconds(20), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr base::Duration kQuarantineDeadline = std::chrono::seconds(120);
inline constexpr base::Duration kProbeNowTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kOwnChangeWindow = std::chrono::seconds(3);
// Bypass releases.
inline constexpr base::Duration kZapretCheckInterval = std::chrono::hours(6);
inline constexpr base::Duration kZapretCheckTimeout = std::chrono::seconds(30);

struct Options {
  std::shared_ptr<api::Client> client{};  // required
  std::shared_ptr<store::Store> store{};  // required
  std::string version{};                  // shown as "app_version"
  bool elevated = false;
  bool foreignProfile = false;            // elevated from another Windows account
  std::string tunnelUnsupported{};        // refusal text when this computer cannot run the tunnel
  std::string logLevel{};                 // engine log level
  std::string logPath{};                  // engine log file
  // The functions and the controller may be absent.
  std::function<base::Error(const std::string& target)> openExternal{};
  std::function<void()> beforeWipe{};
  std::shared_ptr<bypass> zapret{};
  std::function<bool(const std::string& adapter)> networkUp{};
  // Read at every snapshot, outside the App's lock: it must be quick.
  std::function<bool()> autostartGet{};
  std::function<base::Error(bool on)> autostartSet{};
  int64_t versionCode = 0;

  // Periods and time limits; zero or less means the default.
  base::Duration accountWatchInterval = kAccountWatchInterval;
  base::Duration policyWatchInterval = kPolicyWatchInterval;
  base::Duration policyFetchTimeout = kPolicyFetchTimeout;
  base::Duration logoutTimeout = kLogoutTimeout;
  base::Duration eventTimeout = kEventTimeout;                      // each telemetry event
  base::Duration reportFlushTimeout = kReportFlushTimeout;          // last usage report of a teardown
  base::Duration lostReportFlushTimeout = kLostReportFlushTimeout;  // the same after a tunnel loss
  base::Duration connectTimeout = kConnectTimeout;
  base::Duration probeTimeout = kProbeTimeout;
  base::Duration probePause = kProbePause;
  // The public connectivity-check address probed through a new tunnel; blank: the build's.
  std::string connectivityCheckURL{};
  base::Duration reportInterval = kReportInterval;
  int64_t reportByteCeiling = kReportByteCeiling;
  base::Duration sampleInterval = kSampleInterval;
  base::Duration quotaCheckInterval = kQuotaCheckInterval;
  base::Duration healthTick = kHealthTick;
  base::Duration healthGap = kHealthGap;
  // Pauses before each reconnection pass, the last repeating; empty: kReconnectPauses.
  std::vector<base::Duration> reconnectPauses{};
  base::Duration quarantineDeadline = kQuarantineDeadline;
  base::Duration probeNowTimeout = kProbeNowTimeout;
  base::Duration ownChangeWindow = kOwnChangeWindow;
  // Time since boot including sleep, for the health watch's gap test; absent: base::SinceBoot.
  std::function<base::Duration()> sinceBoot{};
  base::Duration zapretCheckInterval = kZapretCheckInterval;  // between two looks for a new release
  base::Duration zapretCheckTimeout = kZapretCheckTimeout;    // each look
};

// One row of the account's device list.
struct DeviceView {
  std::string ID{};
  std::string Name{};
  std::string Platform{};
  std::string AppVersion{};
  base::Time LastSeenAt{};
  bool Current = false;  // this installation
};

// The site address the named links lead to: trimmed, trailing "/" removed; a blank address keeps
// the previous one. Set once at start, before any App exists.
void SetSiteBaseURL(std::string_view address);

class App;

// The App over a given engine. Its status starts as "idle" when the client holds tokens, else
// "signed_out".
std::unique_ptr<App> newWithTunnel(std::shared_ptr<tunnel> engine, Options options);
// The App over an idle tunnel engine of this build (vpn::NewEngine).
std::unique_ptr<App> New(Options options);

class App {
 public:
  // Cancels and waits for the App's own background tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Publication (publish.cpp, state.cpp)
  Subscription Subscribe();
  // The snapshot without the bypass part ("strategies" null).
  app::State State() const;
  // The snapshot with the bypass part filled in.
  app::State StateWithZapret() const;

  // --- Account (account.cpp)
  base::Result<api::OTPRequest> RequestCode(const base::Context& ctx, std::string_view email);
  base::Error SignIn(const base::Context& ctx, std::string_view email, std::string_view requestID,
                     std::string_view code);
  void SignOut(const base::Context& ctx);
  base::Error WipeData(const base::Context& ctx);
  void RefreshAccount(const base::Context& ctx);
  // Refreshes the account every accountWatchInterval while signed in, until `ctx` ends.
  void WatchAccount(const base::Context& ctx);

  // --- Devices and regions (devices.cpp)
  base::Result<std::vector<DeviceView>> Devices(const base::Context& ctx);
  base::Error RevokeDevice(const base::Context& ctx, std::string_view deviceID);
  base::Result<std::vector<api::Region>> Regions(const base::Context& ctx);

  // --- Service policy and links (policy.cpp, links.cpp)
  void ApplyStoredPolicy();
  // Fetches the policy now and every policyWatchInterval, until `ctx` ends.
  void WatchPolicy(const base::Context& ctx);
  base::Error DismissUpdateHint();
  base::Error OpenLink(std::string_view name);

  // --- Preferences (preferences.cpp): stored for the next connection; a transport or region
  // change while connected switches the session over at once, in a task of its own.
  base::Error SetTransport(std::string_view name);
  base::Error SetBlockOnDrop(bool on);
  base::Error SetAutostart(bool on);
  base::Error SetRegion(std::string_view regionID);

  // --- Mode and bypass (mode.cpp)
  // "" (the tunnel) or "zapret" (the bypass engine, started separately by StartZapret).
  base::Error SetMode(const base::Context& ctx, std::string_view mode);
  base::Error StartZapret(const base::Context& ctx);
  base::Error StopZapret();
  base::Error SetZapretStrategy(std::string_view strategy);
  // Installs the newest bypass release, publishing its progress.
  base::Error UpdateZapret(const base::Context& ctx);
  // Takes over a bypass engine left running, then looks for new releases now and every
  // zapretCheckInterval, until `ctx` ends.
  void WatchZapretUpdates(const base::Context& ctx);

  // --- Connection (connect.cpp, disconnect.cpp)
  // Brings the tunnel up; the published state is the main result. Callers limit `ctx` (90 s).
  base::Error Connect(const base::Context& ctx);
  // Ends the session for `reason` ("user", "tray", …) with an empty message and code.
  void Disconnect(const base::Context& ctx, std::string_view reason);
  // Orderly end on quit: the bypass engine and the session stop, usage and the event are sent.
  void Shutdown();
  // The system is ending the user session: stop the engines at once, without network traffic.
  void ShutdownFast();
  // The network watcher's callback: a change this client did not cause restarts a waiting
  // reconnection at once or probes a connected tunnel.
  void WakeFromNetworkChange();

 private:
  friend std::unique_ptr<App> newWithTunnel(std::shared_ptr<tunnel> engine, Options options);
  friend class AppTestPeer;

  App(std::shared_ptr<tunnel> engine, Options options);

  // publish.cpp
  void notify();
  void setStatusDetailed(Status status, std::string message, std::string details, std::string code);
  // The same change under a hold of mu_ the caller already has; the caller notifies after it.
  void writeStatus(Status status, std::string message, std::string details, std::string code);
  void setStatus(Status status);
  // Message, details and code change; the status stays as it is.
  void setDetails(std::string message, std::string details, std::string code);
  // state.cpp
  ZapretState zapretState() const;
  // account.cpp
  void signedOutWith(std::string message);
  // RefreshAccount in a task of its own, detached from the caller's context.
  void startRefresh();
  // devices.cpp
  base::Result<std::string> ensureDevice(const base::Context& ctx);
  // policy.cpp, links.cpp
  void refreshPolicy(const base::Context& ctx);
  bool updateOffered(bool required, const api::AppPolicy& policy) const;
  base::Result<std::string> resolveLink(std::string_view name) const;
  // disconnect.cpp
  void disconnectWith(const base::Context& ctx, std::string_view reason, std::string message, std::string code);
  void reportDisconnect(std::string_view reason, std::string_view code, std::string region, int64_t bytesUp,
                        int64_t bytesDown, int64_t level, base::Duration uptime);
  void publishFinalStatus(std::string message, std::string code);
  // The published status still shows an attempt or a session (a loop that a network change had
  // just stopped left "connecting"): a teardown that finds nothing running publishes its end.
  bool statusUnsettled() const;
  base::Duration reportFlushTimeout(std::string_view reason) const;
  // The watchers of a connected session, taken out under mu_ so that they are stopped outside it.
  struct SessionWatchers {
    std::unique_ptr<quota::Monitor> monitor;
    std::unique_ptr<quota::Reporter> reporter;
    base::CancelFunc stopHealth;
  };
  SessionWatchers takeSessionWatchers();
  // Ends them outside mu_: the health watch is cancelled, the monitor stopped, and the reporter
  // takes its last sample and sends what is pending within `flushLimit`; what the backend did not
  // take joins the backlog for the next session.
  void stopSessionWatchers(SessionWatchers watchers, const base::Context& ctx, base::Duration flushLimit);
  // connect.cpp
  // One connection attempt's hold on connectMu_ and its cancellable context; the destructor is
  // the attempt's cleanup.
  class ConnectScope;
  base::Result<api::Level> startBestLevel(const base::Context& ctx, const api::Allocation& allocation);
  void failConnect(const base::Error& err);
  // Why no tunnel may come up now: bypass mode is chosen or the bypass engine runs.
  base::Error bypassRefusal() const;
  StartOptions levelStartOptions(const api::Level& level, const api::RoutingPolicy& routing) const;
  StartOptions quarantineStartOptions() const;
  void reportConnect(int64_t level, std::string region, base::Duration connectTime);
  // probe.cpp
  base::Error verifyTunnel(const base::Context& ctx);
  std::vector<std::string> probeTargets() const;
  // watch.cpp
  void startWatchers(const std::string& deviceID, const std::string& regionID);
  base::Error sendUsage(const base::Context& ctx, const std::string& deviceID, const std::string& regionID,
                        int64_t up, int64_t down);
  void applyReportedUsage(int64_t used, int64_t limit, const std::string& resetDate, bool blocked);
  void setSessionFigures(quota::Counters session, quota::Speed speed);
  base::Result<quota::State> fetchFreeQuota(const base::Context& ctx);
  void quotaExpired(const std::string& reason);
  void sessionLost();
  void watchTunnelHealth(const base::Context& ctx);
  // backlog.cpp
  // Writes the usage the backend has not accepted to the settings, when it differs from what
  // they hold.
  void saveUnsentUsage(quota::Counters unsent);
  // reconnect.cpp
  void tunnelLost();
  void startReconnect(int64_t generation);
  void reconnectLoop(const base::Context& ctx, int64_t run);
  bool stopReconnect();
  std::string reconnectStatus(int64_t pass) const;
  std::string leakWarning(std::string_view message) const;
  base::Duration reconnectPause(int64_t pass) const;
  // quarantine.cpp
  // Starts the quarantine for reconnection run `run`, unless that loop has been stopped.
  void holdTrafficClosed(int64_t run);
  void reholdQuarantine();
  // Stops a running quarantine and clears its flags; `released`: lifted because reconnection took
  // too long, which later pass messages say.
  void liftQuarantine(bool released);
  // StartBlocking as one of the client's own network changes.
  base::Error startQuarantine();
  // preferences.cpp
  // A region switch in a task of its own when a session is connected.
  void switchIfConnected();
  // Tears the session down and connects anew, unless a disconnect of another kind outdated
  // `generation` meanwhile.
  void switchRegion(const base::Context& ctx, int64_t generation);
  // Publishes the switch's "connecting", unless a disconnect outdated `generation` (checked with
  // the write, so that such a disconnect's own end is always published after it).
  bool announceSwitch(int64_t generation);
  // mode.cpp
  // Bypass mode is chosen and no tunnel runs: the bypass engine may run.
  bool bypassMayRun() const;
  // A bypass failure on show is replaced by the success or the mode change that came after it;
  // the caller notifies.
  void clearZapretFailure();
  // network.cpp
  bool hasUnderlyingNetwork() const;
  void probeNow();
  void noteOwnNetworkChange();
  bool networkChangeIsForeign() const;
  // Every engine start and stop the client makes changes the adapters: the network watcher reports
  // that while the change runs or a moment after it. Both ends are noted as the client's own.
  base::Error ownEngineChange(const std::function<base::Error()>& change);
  // Stops the engine; stopping what runs is one of the client's own network changes.
  void stopEngine();
  // Runs `task` in the App's task group; its context ends only when the App goes.
  void spawn(std::function<void(const base::Context&)> task);

  // Fixed after construction.
  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<tunnel> engine_;
  const std::string version_;
  const bool elevated_;
  const std::string logLevel_;
  const std::string logPath_;
  const std::function<base::Error(const std::string&)> openExternal_;
  const std::shared_ptr<bypass> zapret_;
  bool zapretUpdating_ = false;  // mu_
  double zapretProgress_ = 0;    // mu_
  const std::function<bool(const std::string&)> networkUp_;
  const std::function<void()> beforeWipe_;
  const std::function<bool()> autostartGet_;
  const std::function<base::Error(bool)> autostartSet_;
  const int64_t versionCode_;

  // Guarded by mu_ unless marked fixed.
  std::string notice_;
  std::string noticeLevel_;
  std::string updateURL_;
  bool updateAvailable_ = false;
  int64_t latestVersionCode_ = 0;
  bool updateRequired_ = false;
  bool freeTierEnabled_ = true;
  bool trafficOpen_ = false;
  const bool foreignProfile_;             // fixed
  const std::string tunnelUnsupported_;  // fixed
  bool quarantineWanted_ = false;
  bool trafficReleased_ = false;
  base::Clock::time_point lastOwnNetworkChange_{};  // zero: never

  mutable std::mutex mu_;
  Status status_ = Status::kSignedOut;
  std::string message_;
  std::string details_;
  std::string errCode_;
  std::string regionID_;
  api::Level level_;
  bool premium_ = false;
  base::Time premiumUntil_;
  int64_t devicesUsed_ = 0;
  api::FreeAccessState quota_;
  quota::Counters session_;
  quota::Speed speed_;
  quota::Counters backlog_;
  std::string deviceID_;
  std::string email_;
  int64_t limit_ = 0;
  std::unique_ptr<quota::Monitor> monitor_;
  std::unique_ptr<quota::Reporter> reporter_;
  base::CancelFunc stopHealth_;
  base::CancelFunc connectCancel_;
  std::mutex connectMu_;  // held for a whole connection attempt or teardown
  base::CancelFunc reconnectCancel_;
  int64_t reconnectRun_ = 0;
  int64_t reconnectAttempt_ = 0;
  bool signingOut_ = false;
  // Sign-outs begun so far: figures fetched by a refresh that overlapped one are stale.
  int64_t signOutCount_ = 0;
  int64_t connectGeneration_ = 0;
  // Work of the current generation (region switches) runs under this context, a child of the
  // App's; a disconnect that changes the generation ends it and makes a new one.
  base::Context generationCtx_ = base::Context::Background();
  base::CancelFunc endGeneration_;
  bool probing_ = false;

  Listeners listeners_;

  // Periods and time limits.
  const base::Duration accountWatchInterval_;
  const base::Duration policyWatchInterval_;
  const base::Duration policyFetchTimeout_;
  const base::Duration logoutTimeout_;
  const base::Duration eventTimeout_;
  const base::Duration reportFlushTimeout_;
  const base::Duration lostReportFlushTimeout_;
  const base::Duration connectTimeout_;
  const base::Duration probeTimeout_;
  const base::Duration probePause_;
  const std::string connectivityCheckURL_;
  const base::Duration reportInterval_;
  const int64_t reportByteCeiling_;
  const base::Duration sampleInterval_;
  const base::Duration quotaCheckInterval_;
  const base::Duration healthTick_;
  const base::Duration healthGap_;
  const std::vector<base::Duration> reconnectPauses_;
  const base::Duration quarantineDeadline_;
  const base::Duration probeNowTimeout_;
  const base::Duration ownChangeWindow_;
  const std::function<base::Duration()> sinceBoot_;
  const base::Duration zapretCheckInterval_;
  const base::Duration zapretCheckTimeout_;

  base::TaskGroup tasks_;
};

}  // namespace vantrel::app
