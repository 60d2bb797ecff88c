/*
 * Runs refreshPolicy, WatchPolicy, ApplyStoredPolicy and DismissUpdateHint against a scripted
 * answer of the backend's commerce configuration. A test sets the answer, triggers a refresh and
 * then reads the result from the published state, the store or the client's host list. Each
 * refresh asks the backend again, so a test changes the policy by scripting another answer and
 * refreshing once more. The order matters: an answer has to be in place before the refresh that
 * should see it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/test_support.h"
#include "base/json.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

// The table below needs Build() to give the app exactly this code by default: a minimum of 10605
// must lie above it and a minimum of 10604 must not.
constexpr int64_t kThisBuild = 10604;

// The commerce configuration answer around one app policy.
std::string PolicyJSON(const Value& policy) {
  // The policy sits two objects deep: {"notice": "x"} is sent as {"commerce_config":
  // {"app_policy": {"notice": "x"}}}.
  return base::json::Marshal(Value{{"commerce_config", {{"app_policy", policy}}}});
}

class PolicyTest : public testing::AppTest {
 protected:
  // A later call takes the place of the earlier answer; the tests rely on this to change the
  // policy between two refreshes.
  void AnswerPolicy(const Value& policy) {
    backend_.Reply("GET", "/v1/commerce/config", 200, PolicyJSON(policy));
  }
};

// One app goes through all the cases. That works because a successful refresh overwrites both
// flags, and no case dismisses the hint.
TEST_F(PolicyTest, RequiredAndAvailableUpdates) {
  struct Case {
    const char* name;
    Value policy;
    bool required;
    bool available;
  };
  const std::string https = "https://vantrelvpn.com/download";
  const Case cases[] = {
      {"flag set, minimum met",
       {{"update_required", true}, {"min_supported_version_code", kThisBuild},
        {"latest_version_code_windows", 10700}, {"update_url", https}},
       false, true},
      {"flag set, minimum above this build",
       {{"update_required", true}, {"min_supported_version_code", 10605},
        {"latest_version_code_windows", 10700}, {"update_url", https}},
       true, false},
      {"minimum above but no flag",
       {{"min_supported_version_code", 10605}, {"latest_version_code_windows", 10700}, {"update_url", https}},
       false, true},
      {"flag set, no minimum", {{"update_required", true}, {"latest_version_code_windows", 10700}}, false, false},
      {"newer build over plain http",
       {{"latest_version_code_windows", 10700}, {"update_url", "http://vantrelvpn.com/download"}}, false, false},
      {"newer build, address in capitals", {{"latest_version_code_windows", 10700}, {"update_url", " HTTPS://X.Y "}},
       false, true},
      {"this build is the latest", {{"latest_version_code_windows", kThisBuild}, {"update_url", https}}, false, false},
      {"no latest code", {{"update_url", https}}, false, false},
  };
  GiveSession();
  App& app = Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerPolicy(c.policy);
    // The refresh runs on this thread and returns after the fields are written, so the state can
    // be read without waiting.
    AppTestPeer::RefreshPolicy(app, base::Context::Background());
    const State state = app.State();
    EXPECT_EQ(state.UpdateRequired, c.required);
    EXPECT_EQ(state.UpdateAvailable, c.available);
  }
}

// A code of -1 is below every minimum and every latest code, so a plain comparison would demand
// the update. The checks for a positive version code in refreshPolicy and updateOffered prevent
// that.
TEST_F(PolicyTest, UnknownBuildCodeIsNeverLockedOutNorOffered) {
  AnswerPolicy({{"update_required", true}, {"min_supported_version_code", 10605},
                {"latest_version_code_windows", 10700}, {"update_url", "https://x.y"}});
  App& app = Build(Options{.versionCode = -1});
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  EXPECT_FALSE(app.State().UpdateRequired);
  EXPECT_FALSE(app.State().UpdateAvailable);
  api::AppPolicy newer;
  newer.LatestVersionCodeWindows = 99999;
  newer.UpdateURL = "https://x.y";
  EXPECT_FALSE(AppTestPeer::UpdateOffered(app, true, newer)) << "a required update is never also offered";
}

TEST_F(PolicyTest, NoticeFreeTierAndHostsFollowThePolicy) {
  const std::string backup = "https://backup.vantrelvpn.com";
  AnswerPolicy({{"api_hosts", {backup, "https://evil.example"}},
                {"notice", "  Плановые работы  "},
                {"notice_level", " warning "},
                {"update_url", " https://vantrelvpn.com/download "},
                {"free_tier_enabled", true}});
  App& app = Build();
  Subscription sub = app.Subscribe();
  EXPECT_TRUE(AppTestPeer::FreeTierEnabled(app)) << "open until a policy says otherwise";

  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  State state = app.State();
  EXPECT_EQ(state.Notice, "Плановые работы");
  EXPECT_EQ(state.NoticeLevel, "warning");
  EXPECT_EQ(state.UpdateURL, "https://vantrelvpn.com/download");
  EXPECT_TRUE(AppTestPeer::FreeTierEnabled(app));
  EXPECT_TRUE(sub.signal->TryTake());
  // refreshPolicy filters nothing itself, it hands on the list it was given; the second host must
  // therefore be dropped elsewhere, before the list is read back here.
  EXPECT_EQ(store_->State().PolicyAPIHosts, std::vector<std::string>{backup}) << "only trusted hosts";
  EXPECT_EQ(client_->hostList(), (std::vector<std::string>{backend_.Url(), backup}));

  // An answer without the flag closes free access.
  AnswerPolicy({{"notice", ""}});
  // An answer without hosts skips both the client's list and the store, while the notice and the
  // flag are overwritten even when empty or absent.
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  EXPECT_FALSE(AppTestPeer::FreeTierEnabled(app));
  EXPECT_EQ(app.State().Notice, "");
  EXPECT_EQ(store_->State().PolicyAPIHosts, std::vector<std::string>{backup}) << "no hosts: the stored ones stay";

  // A failed fetch changes nothing.
  AnswerPolicy({{"free_tier_enabled", true}, {"notice", "x"}});
  // This answer sets values that an empty policy would not have. If the failed fetch below were
  // applied as an empty policy, the notice would turn blank and free access would close.
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  backend_.Reply("GET", "/v1/commerce/config", 500, testing::ErrorJSON("", "boom"));
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  EXPECT_TRUE(AppTestPeer::FreeTierEnabled(app));
  EXPECT_EQ(app.State().Notice, "x");
  sub.cancel();
}

// The fetch has its own limit inside refreshPolicy, so it must end even under a background context
// that sets none.
TEST_F(PolicyTest, AStalledFetchEndsAtItsLimit) {
  auto gate = std::make_shared<api::testing::Gate>();
  backend_.Handle("GET", "/v1/commerce/config", [gate](const net::Request& req, net::Response& res) {
    gate->Wait(req.ctx);
    res.status = 200;
    res.SetBody(PolicyJSON({{"notice", "late"}}), "application/json");
  });
  App& app = Build(Options{.policyFetchTimeout = 100ms});
  const auto started = std::chrono::steady_clock::now();
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  // The bound is far above the limit of 100 ms, so a slow machine does not fail the test, yet a
  // fetch without a limit would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Opened only after the refresh has returned, so the notice "late" cannot have reached the
  // state; the handler can then finish.
  gate->Open();
  EXPECT_EQ(app.State().Notice, "");
  EXPECT_TRUE(AppTestPeer::FreeTierEnabled(app));
}

TEST_F(PolicyTest, DismissalHoldsUntilAHigherBuildIsOffered) {
  const std::string https = "https://vantrelvpn.com/download";
  App& app = Build();
  // An error converts to true, so EXPECT_FALSE means success. With no latest code known, the
  // method returns before it writes the store, and the seen code stays 0.
  EXPECT_FALSE(app.DismissUpdateHint()) << "nothing offered: nothing to do";
  EXPECT_EQ(store_->State().SeenUpdateVersionCode, 0);

  AnswerPolicy({{"latest_version_code_windows", 10700}, {"update_url", https}});
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  ASSERT_TRUE(app.State().UpdateAvailable);

  Subscription sub = app.Subscribe();
  ASSERT_FALSE(app.DismissUpdateHint());
  EXPECT_TRUE(sub.signal->TryTake());
  EXPECT_EQ(store_->State().SeenUpdateVersionCode, 10700);
  // The dismissal does not touch the app's own flag, and the next refresh sets it again. The hint
  // stays hidden because the snapshot takes the stored code 10700 into account.
  EXPECT_FALSE(app.State().UpdateAvailable);

  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  EXPECT_FALSE(app.State().UpdateAvailable) << "the same build stays dismissed";

  AnswerPolicy({{"latest_version_code_windows", 10800}, {"update_url", https}});
  AppTestPeer::RefreshPolicy(app, base::Context::Background());
  EXPECT_TRUE(app.State().UpdateAvailable) << "a newer build shows the hint again";
  sub.cancel();
}

// The hosts are stored before the app is built, as an earlier run would have left them, and no
// policy is fetched.
TEST_F(PolicyTest, StoredHostsAreAppliedAtStart) {
  const std::string backup = "https://backup.vantrelvpn.com";
  ASSERT_FALSE(store_->Update([&](store::State& saved) { saved.PolicyAPIHosts = {backup}; }));
  App& app = Build();
  app.ApplyStoredPolicy();
  EXPECT_EQ(client_->hostList(), (std::vector<std::string>{backend_.Url(), backup}));
}

TEST_F(PolicyTest, WatchFetchesAtOnceThenEveryPeriodUntilItsContextEnds) {
  AnswerPolicy({{"free_tier_enabled", true}});
  App& app = Build(Options{.policyWatchInterval = 10ms});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context, which shares the cancellation with the one held
  // here.
  std::thread watcher([&app, ctx = ctx] { app.WatchPolicy(ctx); });
  // Three requests mean the fetch at the start plus two ticks. The loop gives up after 2000 pauses
  // of 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && backend_.Count("GET", "/v1/commerce/config") < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(backend_.Count("GET", "/v1/commerce/config"), 3);
  // Must come before the join, because WatchPolicy returns only once its wait ends without a tick.
  // The check above is an EXPECT so that a failure still gets here: leaving the test with the
  // thread unjoined would terminate the process.
  cancel();
  watcher.join();
}

}  // namespace
}  // namespace vantrel::app
