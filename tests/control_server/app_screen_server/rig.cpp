#include "control_server/app_screen_server/rig.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "app/test_support.h"
#include "app/tokens.h"
#include "app/zapret_bypass.h"
#include "base/files.h"
#include "base/text.h"
#include "zapret/install.h"
#include "zapret/runner.h"
#include "zapret/test_archives.h"

namespace vantrel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zapret::testing::StartsEngine;

// The version the release server publishes at start.
constexpr std::string_view kFirstBypassVersion = "1.8.2";
constexpr std::string_view kEmail = "anna@example.com";
constexpr int64_t kGiB = int64_t{1} << 30;

// The build's strategy files, each starting the engine with arguments of its own so that the tests
// can tell which one runs; service.bat is in every build and is not a strategy.
const std::vector<std::pair<std::string, std::string>> kStrategyFiles = {
    {"general.bat", StartsEngine("--wf-tcp=80,443 --wf-udp=443 --dpi-desync=fake")},
    {"general (ALT).bat", StartsEngine("--wf-tcp=80,443 --wf-udp=443 --dpi-desync=fake,split")},
    {"general (FAKE TLS).bat", StartsEngine("--wf-tcp=80,443 --wf-udp=443 --dpi-desync=fake --dpi-desync-fake-tls=0x00")},
    {"discord.bat", StartsEngine("--wf-udp=443,50000-50100 --dpi-desync=fake")},
    {"service.bat", "@echo off\r\n"},
};

// Incompressible bytes the size of a real build's driver: the archive then spans many progress
// steps of the download (one per 64 KiB written).
constexpr size_t kDriverBytes = size_t{1} << 20;

const std::string& driverBytes() {
  static const std::string bytes = [] {
    std::mt19937 noise(20261216);
    std::string made(kDriverBytes, '\0');
    for (char& byte : made) byte = static_cast<char>(noise() & 0xff);
    return made;
  }();
  return bytes;
}

// Short enough that a release published during a test shows on the screen at once.
constexpr base::Duration kZapretCheckInterval = 200ms;
// The engine may take a while to show in the process list while a browser shares the machine; the
// wait ends as soon as it does.
constexpr base::Duration kEngineWait = 5s;

// Regions the region row asks for.
constexpr std::string_view kRegionsJSON =
    R"({"regions":[{"id":"de-fra","name":"Германия","country_code":"DE","free_enabled":true,"premium_enabled":true,"enabled":true}]})";
constexpr std::string_view kPolicyJSON = R"({"commerce_config":{"app_policy":{"free_tier_enabled":true}}})";

// The arguments of a process, without the program name; empty when they cannot be read.
std::vector<std::string> argumentsOf(base::ProcessId pid) {
  base::Result<std::string> cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline.ok()) return {};
  std::vector<std::string> args = base::Split(*cmdline, std::string_view("\0", 1));
  if (!args.empty() && args.back().empty()) args.pop_back();  // the list ends with a NUL
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string imageOf(base::ProcessId pid) {
  std::error_code code;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", code).string();
}

// The file's content, or none when it does not exist.
base::Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  std::error_code code;
  if (!fs::exists(path, code)) return std::optional<std::string>();
  base::Result<std::string> content = base::ReadFile(path);
  if (!content.ok()) return content.error();
  return std::optional<std::string>(std::move(content).value());
}

}  // namespace

base::Result<std::unique_ptr<AppRig>> AppRig::Start() {
  std::unique_ptr<AppRig> rig(new AppRig());
  if (base::Error err = rig->build()) return err;
  return rig;
}

AppRig::~AppRig() { (void)Stop(); }

base::Error AppRig::build() {
  engineBytes_ = zapret::testing::StandinBytes();
  if (engineBytes_.empty()) return base::Error::New("ui: нет заглушки движка обхода " + zapret::testing::StandinPath());
  PublishRelease(std::string(kFirstBypassVersion), true);

  // The vault key lives outside the settings folder, as it does for real.
  auto vault = std::make_shared<store::KeyFileVault>(folder_.Path("keys/vault.key"));
  base::Result<std::shared_ptr<store::Store>> opened = store::Store::OpenAt(folder_.Path("settings"), vault);
  if (!opened.ok()) return opened.error();
  settings_ = *opened;
  if (base::Error err = settings_->Update([](store::State& saved) { saved.Email = std::string(kEmail); })) return err;

  answerSignedInAccount();
  backend_.Start();
  api::Options clientOptions;
  clientOptions.on_tokens = app::PersistTokens(settings_, nullptr);
  auto client = api::testing::NewClient({backend_.Url()}, std::move(clientOptions));
  // The tokens start-up would have read from the vault.
  client->SetTokens("access-1", "refresh-1", base::Time{});

  zapret::RunnerOptions runner = zapret::testing::FastRunnerOptions();
  runner.engine_wait = kEngineWait;
  auto controller = std::make_shared<zapret::Controller>(
      zapret::Store(installRoot(), base::http::Client(), releases_.DownloadPrefix()),
      zapret::NewChecker(base::http::Client(), releases_.ApiURL(), releases_.Repository()), runner);

  app::Options options;
  options.client = client;
  options.store = settings_;
  options.version = "1.6.4";
  options.versionCode = 10604;
  options.elevated = true;
  options.zapret = app::NewZapretBypass(std::move(controller));
  options.zapretCheckInterval = kZapretCheckInterval;
  // The tunnel is not what these tests look at: its engine never starts.
  app_ = app::newWithTunnel(std::make_shared<app::testing::FakeTunnel>(), std::move(options));
  app_->RefreshAccount(base::Context::Background());

  core_ = std::make_unique<AppCore>(*app_);
  base::Result<std::unique_ptr<Server>> server = NewServer(*core_);
  if (!server.ok()) return server.error();
  server_ = std::move(server).value();

  watchers_.Go([this](const base::Context& ctx) { app_->WatchPolicy(ctx); });
  watchers_.Go([this](const base::Context& ctx) { app_->WatchZapretUpdates(ctx); });
  return {};
}

void AppRig::answerSignedInAccount() {
  using namespace app::testing;
  backend_.Reply("GET", "/v1/free-access/state", 200, FreeAccessJSON(kGiB, 0, 322122547, kGiB - 322122547));
  backend_.Reply("GET", "/v1/entitlement", 200, EntitlementJSON("free", "free", 1));
  backend_.Reply("GET", "/v1/account/premium", 200, SeatsJSON(0, 0));
  backend_.Reply("GET", "/v1/regions", 200, std::string(kRegionsJSON));
  backend_.Reply("GET", "/v1/commerce/config", 200, std::string(kPolicyJSON));
  backend_.Reply("POST", "/api/vpn/event", 200, "{}");
}

void AppRig::PaceDownloads(base::Duration pause, size_t pieceSize) {
  releases_.SetDownloadFaults({.pause = pause, .pieceSize = pieceSize});
}

void AppRig::PublishRelease(const std::string& version, bool sizeKnown) {
  zapret::testing::AssetSpec asset{.name = "zapret-" + version + ".zip", .content = releaseArchive(version)};
  if (!sizeKnown) asset.size = 0;
  releases_.Publish(zapret::testing::ReleaseSpec{.tag = "v" + version, .assets = {std::move(asset)}});
}

std::string AppRig::releaseArchive(const std::string& version) const {
  using namespace zapret::testing;
  std::vector<ArchiveEntry> entries = ReleaseEntries({.engine = engineBytes_, .strategies = kStrategyFiles});
  entries.push_back(File("bin/WinDivert64.sys", driverBytes()));
  return BuildZip(Nest("zapret-winws-" + version, std::move(entries)));
}

std::string AppRig::installRoot() const { return folder_.Path("zapret"); }

base::Result<std::vector<EngineProcess>> AppRig::Engines() const {
  base::Result<std::vector<base::ProcessId>> pids = zapret::enginePIDs(installRoot());
  if (!pids.ok()) return pids.error();
  std::vector<EngineProcess> engines;
  for (base::ProcessId pid : *pids) engines.push_back({pid, imageOf(pid), argumentsOf(pid)});
  return engines;
}

base::Result<std::string> AppRig::SettingsRecord() const {
  return base::ReadFile(base::JoinPath(settings_->Dir(), store::kStateFile));
}

base::Result<std::optional<std::string>> AppRig::InstallRecord() const {
  return readIfPresent(base::JoinPath(installRoot(), zapret::kInstalledFile));
}

base::Error AppRig::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  if (server_) (void)server_->Close();
  watchers_.Cancel();
  watchers_.Join();
  if (app_) app_->Shutdown();
  base::Result<std::vector<EngineProcess>> left = Engines();
  if (!left.ok()) return left.error();
  if (left->empty()) return {};
  std::vector<std::string> pids;
  for (const EngineProcess& engine : *left) pids.push_back(std::to_string(engine.pid));
  return base::Error::New("ui: после Shutdown движок обхода ещё работает: " + base::Join(pids, ", "));
}

}  // namespace vantrel::ui
