#include "cmd/vantrelvpn/client.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <vantrel/build_settings.h>

#include "api/client.h"
#include "app/app.h"
#include "app/tokens.h"
#include "app/zapret_bypass.h"
#include "base/files.h"
#include "base/http_trust.h"
#include "base/log.h"
#include "base/tasks.h"
#include "cmd/vantrelvpn/dev_settings.h"
#include "cmd/vantrelvpn/elevated_start.h"
#include "cmd/vantrelvpn/quit.h"
#include "cmd/vantrelvpn/startup.h"
#include "cmd/vantrelvpn/tray_wiring.h"
#include "cmd/vantrelvpn/web_view.h"
#include "cmd/vantrelvpn/window_setup.h"
#include "store/store.h"
#include "ui/app_core.h"
#include "ui/assets.h"
#include "ui/server.h"
#include "vpn/engine_instance.h"
#include "winsys/winsys.h"
#include "zapret/controller.h"
#include "zapret/install.h"
#include "zapret/release.h"

namespace vantrel::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstanceName = "VantrelVPN.Client";
constexpr base::Duration kAccountRefreshLimit = 20s;
constexpr std::string_view kZapretFolder = "zapret";

// How threads other than the main one reach the window: through its dispatch queue, and only while
// it exists. A later start's request to show the window may come before the window is made and a
// tray click or a quit signal after it is gone; both are dropped then.
class WindowAccess {
 public:
  void Set(WebView* view) {
    std::lock_guard lock(mu_);
    view_ = view;
  }
  // Runs `fn` on the main thread with the window.
  void Dispatch(std::function<void(WebView&)> fn) {
    std::lock_guard lock(mu_);
    if (view_ == nullptr) return;
    WebView* view = view_;
    view->Dispatch([view, fn = std::move(fn)] { fn(*view); });
  }
  void ShowFront() {
    Dispatch([](WebView& view) { view.ShowFront(); });
  }

 private:
  std::mutex mu_;
  WebView* view_ = nullptr;  // mu_
};

std::string appIconPNG() {
  std::optional<ui::Asset> icon = ui::FindAsset("icon.png");
  return icon ? std::string(icon->bytes) : std::string();
}

std::shared_ptr<zapret::Controller> newBypassController(const std::string& root) {
  base::http::Options download;
  download.timeout = zapret::kDownloadTimeout;
  zapret::Store installs(root, base::http::Client(download), std::string(settings::kZapretDownloadPrefix));
  return zapret::NewController(std::move(installs), zapret::NewChecker());
}

// The development settings' periods and time limits; a zero keeps the App's default.
void applyDevTimings(const DevTimings& timings, app::Options& options) {
  options.accountWatchInterval = timings.account_watch;
  options.policyWatchInterval = timings.policy_watch;
  options.connectTimeout = timings.connect_timeout;
  options.probeTimeout = timings.probe_timeout;
  options.probePause = timings.probe_pause;
  options.reportInterval = timings.report;
  options.sampleInterval = timings.sample;
  options.quotaCheckInterval = timings.quota_check;
  options.healthTick = timings.health_tick;
  if (timings.reconnect_pause > base::Duration::zero()) options.reconnectPauses = {timings.reconnect_pause};
  options.quarantineDeadline = timings.quarantine_deadline;
  options.reportFlushTimeout = timings.report_flush_timeout;
  options.eventTimeout = timings.event_timeout;
}

// The App over an idle tunnel engine, with the facts of this process, the platform's functions and
// the development settings.
std::unique_ptr<app::App> newApp(const Flags& flags, const DevSettings& dev,
                                 const std::shared_ptr<store::Store>& settings_store,
                                 const std::shared_ptr<api::Client>& client) {
  app::Options options;
  applyDevTimings(dev.timings, options);
  options.connectivityCheckURL = dev.connectivity_check_url;
  options.elevated = winsys::Elevated() || dev.assume_elevated;
  options.foreignProfile = foreignProfile(flags.elevated_from);
  options.tunnelUnsupported = tunnelUnsupportedReason();
  options.versionCode = buildVersionCode();
  options.logPath = base::JoinPath(settings_store->Dir(), std::string(store::kEngineLogFile));
  options.zapret =
      app::NewZapretBypass(newBypassController(base::JoinPath(settings_store->Dir(), std::string(kZapretFolder))));
  options.client = client;
  options.store = settings_store;
  options.version = std::string(settings::kVersion);
  options.logLevel = flags.log_level;
  options.openExternal = [](const std::string& target) { return winsys::OpenExternal(target); };
  options.beforeWipe = closeAppLog;
  options.networkUp = [](const std::string& adapter) { return winsys::HasUnderlyingNetwork(adapter); };
  options.autostartGet = winsys::AutostartEnabled;
  options.autostartSet = winsys::SetAutostart;
  return app::New(std::move(options));
}

// The watchers that run for the whole run in `background`, and one account refresh of its own
// when the client is signed in.
void startBackgroundWork(app::App& app, const api::Client& client, base::TaskGroup& background) {
  winsys::WatchNetworkChanges(background.context(), [&app] { app.WakeFromNetworkChange(); });
  app.ApplyStoredPolicy();
  background.Go([&app](const base::Context& ctx) { app.WatchPolicy(ctx); });
  background.Go([&app](const base::Context& ctx) { app.WatchAccount(ctx); });
  background.Go([&app](const base::Context& ctx) { app.WatchZapretUpdates(ctx); });
  if (client.Authenticated()) {
    std::thread([&app] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAccountRefreshLimit);
      app.RefreshAccount(ctx);
      cancel();
    }).detach();
  }
}

// Says in the log which development settings are in effect; a certificate that cannot be trusted
// is fatal, since every request to the backend would fail.
void useDevSettings(const DevSettings& dev) {
  for (const std::string& problem : dev.problems) {
    base::log::Printf("Vantrel VPN: настройка разработки не понята и пропущена: %s", {problem});
  }
  if (!dev.ca_file.empty()) {
    if (base::Error err = base::http::TrustExtraCertificates(dev.ca_file)) fatal(err);
    base::log::Printf("Vantrel VPN: сборка для разработки доверяет также сертификатам из %s", {dev.ca_file});
  }
  if (dev.assume_elevated) {
    base::log::Line("Vantrel VPN: сборка для разработки запускает туннель без прав администратора");
  }
}

// The screen's address for a test or the demo that asked for it (never for a release build).
void announceScreen(const ui::Server& server, const DevSettings& dev) {
  const std::string& url = server.URL();
  const size_t host = url.find("//") + 2;
  base::log::Printf("Vantrel VPN: сервер управления слушает %s", {url.substr(host, url.find('/', host) - host)});
  if (dev.screen_url_file.empty()) return;
  if (base::Error err = base::WriteFileAtomic(dev.screen_url_file, url + "\n", 0600)) {
    base::log::Printf("Vantrel VPN: адрес экрана не записан: %s", {err.text()});
  }
}

// Waits for the first quit request or quit signal, then stops the engines and ends the window's
// loop, under the forced-exit deadline.
void startQuitWatcher(const base::Context& quit, app::App& app, WindowAccess& window, ForcedExit& forced,
                      base::Duration deadline) {
  std::thread([quit, &app, &window, &forced, deadline] {
    std::promise<void> asked;
    {
      auto once = quit.OnDone([&asked] { asked.set_value(); });
      asked.get_future().wait();
    }
    forced.Arm(deadline);
    app.Shutdown();
    window.Dispatch([](WebView& view) { view.Terminate(); });
  }).detach();
}

// The elevated start the screen asked for. The person may answer the prompt, and read a failure's
// box, in their own time: no deadline runs meanwhile. A refusal is logged; any other failure is fatal.
void relaunchElevated(ForcedExit& forced, base::Duration deadline) {
  forced.Disarm();
  if (base::Error err = winsys::RelaunchElevated()) {
    if (!winsys::IsElevationDeclined(err)) {
      fatal(base::Error::Errorf("не удалось перезапустить с правами администратора: %w", {err}));
    }
    base::log::Line("Vantrel VPN: повышение прав отклонено человеком");
  }
  forced.Arm(deadline);
}

}  // namespace

void RunClient(const Flags& flags) {
  // First of all, while this is the only thread.
  auto elevated = takeOverElevatedSession(flags);
  if (!elevated.ok()) {
    fatal(base::Error::Errorf("копия с правами администратора не перешла в сеанс того, кто её запустил: %w",
                              {elevated.error()}));
  }

  // Lives to the end of the process: the instance's thread, the tray and the quit watcher may use it
  // at any time.
  auto* window = new WindowAccess;
  winsys::InstanceLock instance = winsys::SingleInstance(kInstanceName, [window] { window->ShowFront(); });
  if (!instance.first) {
    winsys::AskRunningInstanceToShowWindow(kInstanceName);
    exitNow(kExitOK);
  }

  if (flags.log_level == "info") {
    // Written before the log file is open, so it reaches standard error only.
    base::log::Line("ВНИМАНИЕ: ядро запущено с логами уровня info — в них попадут посещённые домены");
  }

  auto opened = store::Store::Open();
  if (!opened.ok()) fatal(base::Error::Errorf("не удалось открыть каталог настроек: %w", {opened.error()}));
  const std::shared_ptr<store::Store> settings_store = *opened;
  setupLogging(settings_store->Dir());
  if (elevated->for_person && !elevated->can_show) {
    fatal(base::Error::New("копии с правами администратора негде показать окно: ей не передан дисплей"));
  }
  // Engine documents of a client that died before it could remove them hold secrets.
  vpn::SweepStaleDocuments();
  const DevSettings dev = devSettings(isRelease());
  useDevSettings(dev);

  const std::vector<std::string> backend = backendAddresses(flags.api, flags.api_fallback);
  app::SetSiteBaseURL(settings::kSiteBaseURL);

  api::TokenSink sink = app::PersistTokens(settings_store, nullptr);
  std::shared_ptr<api::Client> client = api::New(backend, "windows/" + std::string(settings::kVersion),
                                                 base::Duration::zero(), std::move(sink), winsys::SystemProxy());
  if (std::optional<api::Tokens> saved = app::LoadTokens(*settings_store)) {
    client->SetTokens(saved->Access, saved->Refresh, saved->ExpiresAt);
  }

  std::unique_ptr<app::App> app = newApp(flags, dev, settings_store, client);

  base::TaskGroup background;
  startBackgroundWork(*app, *client, background);

  ui::AppCore core(*app);
  auto served = ui::NewServer(core);
  if (!served.ok()) {
    app->Shutdown();
    instance.release();
    fatal(served.error());
  }
  std::unique_ptr<ui::Server> server = std::move(served).value();
  announceScreen(*server, dev);

  auto created = CreateWebView(windowOptions(settings_store->Dir()));
  if (!created.ok()) {
    app->Shutdown();
    (void)server->Close();
    instance.release();
    fatal(created.error());
  }
  std::unique_ptr<WebView> view = std::move(created).value();
  if (flags.background) view->Hide();
  const std::string icon = appIconPNG();
  dressWindow(*view, icon);

  base::TaskGroup trayTasks;
  TrayWiring wiring;
  wiring.icon_png = icon;
  wiring.show_window = [window] { window->ShowFront(); };
  wiring.quit = [&server] { server->RequestQuit(); };
  std::unique_ptr<winsys::Tray> tray = setupTray(*app, trayTasks, std::move(wiring));
  if (flags.background && !tray) view->ShowFront();
  handleWindowClose(*view, tray != nullptr);
  window->Set(view.get());

  // Signals held since the start wait here for the watcher.
  auto [quit, quitNow] = base::WithCancel(server->QuitRequested());
  WatchQuitSignals(quitNow);
  ForcedExit forced;
  startQuitWatcher(quit, *app, *window, forced, dev.exit_deadline);

  view->Navigate(server->URL());
  if (flags.background && tray) window->Dispatch([](WebView& shown) { shown.Hide(); });
  view->Run();

  // Teardown.
  forced.Arm(dev.exit_deadline);
  app->Shutdown();
  window->Set(nullptr);
  view.reset();
  (void)server->Close();
  instance.release();
  if (server->ElevateRequested()) relaunchElevated(forced, dev.exit_deadline);
  trayTasks.Cancel();
  trayTasks.Join();
  if (tray) tray->Close();
  background.Cancel();
  closeAppLog();
  exitNow(kExitOK);
}

}  // namespace vantrel::cmd
