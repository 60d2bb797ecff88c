// The service policy: extra backend hosts, the notice, the update hint and whether free access is
// open. Fetched at start and every policyWatchInterval; the hosts are remembered for the next start.
#include <utility>

#include "app/app.h"
#include "base/text.h"

namespace vantrel::app {
namespace {

bool isSecureURL(std::string_view address) {
  return base::ToLowerASCII(base::TrimSpace(address)).starts_with("https://");
}

}  // namespace

void App::ApplyStoredPolicy() {
  const std::vector<std::string> hosts = store_->State().PolicyAPIHosts;
  if (!hosts.empty()) client_->AddFallbackHosts(hosts);
}

void App::WatchPolicy(const base::Context& ctx) {
  base::Ticker ticker(policyWatchInterval_);
  refreshPolicy(ctx);
  while (ticker.Wait(ctx) == base::Wake::kTick) refreshPolicy(ctx);
}

void App::refreshPolicy(const base::Context& ctx) {
  auto [fetchCtx, cancel] = base::WithTimeout(ctx, policyFetchTimeout_);
  base::Result<api::AppPolicy> fetched = client_->Policy(fetchCtx);
  cancel();
  if (!fetched.ok()) return;  // every field keeps its value
  const api::AppPolicy& policy = *fetched;

  if (!policy.APIHosts.empty()) {
    client_->AddFallbackHosts(policy.APIHosts);
    // Not remembering them only costs the next start these hosts; this run still uses them.
    (void)store_->Update([&](store::State& saved) { saved.PolicyAPIHosts = policy.APIHosts; });
  }
  // The backend's flag alone does not lock out a build that meets the minimum.
  const bool required = policy.UpdateRequired && policy.MinSupportedVersionCode > 0 && versionCode_ > 0 &&
                        versionCode_ < policy.MinSupportedVersionCode;
  const bool offered = updateOffered(required, policy);
  {
    std::lock_guard lock(mu_);
    notice_ = std::string(base::TrimSpace(policy.Notice));
    noticeLevel_ = std::string(base::TrimSpace(policy.NoticeLevel));
    updateURL_ = std::string(base::TrimSpace(policy.UpdateURL));
    updateRequired_ = required;
    updateAvailable_ = offered;
    latestVersionCode_ = policy.LatestVersionCodeWindows;
    // An answer without the flag closes free access.
    freeTierEnabled_ = policy.FreeTierEnabled;
  }
  notify();
}

bool App::updateOffered(bool required, const api::AppPolicy& policy) const {
  // A required update shows as required, never also as available.
  if (required || policy.LatestVersionCodeWindows < 1 || versionCode_ < 1) return false;
  return isSecureURL(policy.UpdateURL) && versionCode_ < policy.LatestVersionCodeWindows;
}

base::Error App::DismissUpdateHint() {
  int64_t latest = 0;
  {
    std::lock_guard lock(mu_);
    latest = latestVersionCode_;
  }
  if (latest <= 0) return {};
  if (base::Error err = store_->Update([latest](store::State& saved) { saved.SeenUpdateVersionCode = latest; })) {
    return err;
  }
  notify();
  return {};
}

}  // namespace vantrel::app
