// In-process figures of scripts/bench (Google Benchmark): the published State with its JSON text as
// the control server makes it for a changed State (and the snapshot alone, as for an unchanged one),
// the token vault's seal and unseal, and one write of the settings record. Everything on disk lives
// in a temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "app/app.h"
#include "app/records_json.h"
#include "app/zapret_bypass.h"
#include "base/http.h"
#include "base/time.h"
#include "store/store.h"
#include "store/vault.h"
#include "winsys/winsys.h"
#include "zapret/controller.h"
#include "zapret/install.h"
#include "zapret/release.h"
#include "zapret/test_folder.h"

namespace vantrel::bench {
namespace {

using namespace std::chrono_literals;

// A token pair as the token sink hands it to the vault: two long bearer tokens and an expiry.
const std::string kTokens =
    R"({"access_token":")" + std::string(600, 'a') + R"(","refresh_token":")" + std::string(96, 'r') +
    R"(","expires_at":"2026-12-16T12:00:00Z"})";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "core_bench: %s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<store::Store> openStore(const std::string& dir) {
  auto opened = store::Store::OpenAt(dir, std::make_shared<store::KeyFileVault>(dir + "/vault.key"));
  if (!opened.ok()) fail(opened.error().text());
  return std::move(opened).value();
}

// The autostart entry, switched on once per run in a configuration folder of its own and left to
// settle, as the client finds an entry written at an earlier sign-in: one changed within the last
// second is read afresh at every snapshot.
void useSettledAutostartEntry() {
  static const zapret::testing::TempFolder config;
  static const bool written = [] {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    if (base::Error err = winsys::SetAutostart(true)) fail(err.text());
    std::this_thread::sleep_for(1100ms);
    return true;
  }();
  (void)written;
}

// The App as the running client has it while signed in and idle: a real store, a backend client
// holding a session, the bypass controller over an empty install folder, and the autostart entry
// read back as start-up wires it. Nothing here reaches the network.
class SignedInApp {
 public:
  SignedInApp() {
    useSettledAutostartEntry();
    store_ = openStore(folder_.path());
    if (base::Error err = store_->Update([](store::State& state) {
          state.Email = "person@example.org";
          state.LastRegionID = "de-fra";
          state.Transport = "hysteria2";
        })) {
      fail(err.text());
    }
    auto client = api::New({"https://127.0.0.1:9"}, "windows/1.6.4", api::Options{});
    client->SetTokens("access", "refresh", base::Time::Now().Add(1h));
    zapret::Store installs(folder_.Path("zapret"), base::http::Client(), "https://127.0.0.1:9/");
    app::Options options;
    options.client = std::move(client);
    options.store = store_;
    options.version = "1.6.4";
    options.elevated = true;
    options.autostartGet = winsys::AutostartEnabled;
    options.zapret = app::NewZapretBypass(zapret::NewController(std::move(installs), zapret::NewChecker()));
    app_ = app::New(std::move(options));
  }

  app::App& app() { return *app_; }

 private:
  zapret::testing::TempFolder folder_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<app::App> app_;
};

void StateSnapshotAndJSON(benchmark::State& state) {
  SignedInApp signedIn;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = app::MarshalState(signedIn.app().StateWithZapret());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(StateSnapshotAndJSON)->Unit(benchmark::kMicrosecond);

// The snapshot alone: what an answer costs when the State's text is still the one made before.
void StateSnapshot(benchmark::State& state) {
  SignedInApp signedIn;
  for (auto _ : state) {
    app::State snapshot = signedIn.app().StateWithZapret();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(StateSnapshot)->Unit(benchmark::kMicrosecond);

void VaultSealUnseal(benchmark::State& state) {
  zapret::testing::TempFolder folder;
  store::KeyFileVault vault(folder.Path("vault.key"));
  for (auto _ : state) {
    base::Result<std::string> sealed = vault.Protect(kTokens);
    if (!sealed.ok()) fail(sealed.error().text());
    base::Result<std::string> opened = vault.Unprotect(*sealed);
    if (!opened.ok() || *opened != kTokens) fail("the vault did not give the tokens back");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(VaultSealUnseal)->Unit(benchmark::kMicrosecond);

// One change of the record and its atomic write (temporary file, sync, rename).
void SettingsWrite(benchmark::State& state) {
  zapret::testing::TempFolder folder;
  std::shared_ptr<store::Store> settings = openStore(folder.path());
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    if (base::Error err = settings->Update([round](store::State& record) { record.UnsentBytesDown = round; })) {
      fail(err.text());
    }
  }
}
BENCHMARK(SettingsWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
